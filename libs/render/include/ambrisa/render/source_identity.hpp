#pragma once
// The identity of a render's source files: stamps from their metadata, the
// validation key a renderer remembers after a full check, the process-wide
// content-hash memory, and the structural text forms the cache keys hash.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ambrisa/editing/document.hpp"
#include "ambrisa/render/rapid_error.hpp"

namespace ambrisa::render {

// A file's path, length and last-write time (100-nanosecond intervals since
// 1601-01-01 UTC), from its metadata with links followed; both optional
// fields are absent when the metadata cannot be read.
struct SourceFileStamp {
  std::filesystem::path path;
  std::optional<std::uint64_t> byte_length;
  std::optional<std::uint64_t> modified;
  friend bool operator==(const SourceFileStamp&, const SourceFileStamp&) = default;
};

struct SourceValidationKey {
  std::string source_blob;
  SourceFileStamp source;
  std::optional<std::string> proxy_blob;
  std::optional<SourceFileStamp> proxy;
  friend bool operator==(const SourceValidationKey&, const SourceValidationKey&) = default;
};

SourceFileStamp source_file_stamp(const std::filesystem::path& path);
SourceValidationKey source_validation_key(const editing::SourceSnapshot& source);

// A text between double quotes with the escapes of the structural form.
std::string quoted_text(std::string_view text);
std::string source_file_stamp_text(const SourceFileStamp& stamp);
std::string source_validation_key_text(const SourceValidationKey& key);
std::string rapid_error_text_form(const RapidError& error);

// The SHA-256 of a file's bytes as 64 lower-case hexadecimal characters.
// Remembered per path for the whole process together with the file's device,
// inode, length, modification and change times: a file replaced by another
// one of the same length and modification time is hashed again.
std::expected<std::string, std::string> cached_file_blob_hash(const std::filesystem::path& path);

// True for an existing regular file (links followed); folders do not count.
bool is_existing_file(const std::filesystem::path& path);

// Why the document's source cannot be used, or nothing.
std::expected<void, std::string> verify_source_snapshot(const editing::ZevirEditDocument& document);

}  // namespace ambrisa::render
