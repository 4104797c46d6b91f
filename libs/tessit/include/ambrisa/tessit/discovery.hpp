#pragma once

#include "ambrisa/tessit/glob.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ambrisa::tessit {

// One catalogued file found below a library root.
struct DiscoveredFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::filesystem::file_time_type modified;
};

struct IgnoreRule {
  Glob glob;
  bool negated = false;
};

// The rules of the root's `.ambrisaignore`, in file order.
struct IgnoreRules {
  std::vector<IgnoreRule> rules;
  bool has_negation = false;
};

// The discovery walk's error; message() is the text users see.
struct IngestError {
  enum class Kind { Io, Walk, RootNotDirectory, Canceled };
  Kind kind;
  std::string detail;  // the I/O or walk error's text, or the root path

  std::string message() const;
};

// Reads `.ambrisaignore` directly in the root (absent: no rules). Fails with
// the I/O error's text or "invalid .ambrisaignore file", "too many
// .ambrisaignore rules", "invalid .ambrisaignore pattern" or the glob's message.
std::expected<IgnoreRules, std::string> load_ignore_rules(const std::filesystem::path& root);

// Whether a root-relative "/"-separated path is left out: always below the
// program's own folders; by default below the recycle folders of Windows and
// NAS systems; otherwise the last matching rule decides.
bool is_ignored_path(const IgnoreRules& rules, std::string_view relative_path);

// Whether the path's extension is one of the catalogued media and sidecar extensions.
bool is_supported_media_file(const std::filesystem::path& path);

// Lists the catalogued files below `root`, depth first, without following
// links and without entering hidden, reserved or ignored folders. Checks
// `canceled` at the start and before each entry.
std::expected<std::vector<DiscoveredFile>, IngestError> discover_local_files(const std::filesystem::path& root,
                                                                             const std::atomic<bool>& canceled);

}  // namespace ambrisa::tessit
