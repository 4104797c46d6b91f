/*
 * Finds the file an edit document names and confirms that it may be used: the path must be
 * absolute, exist as a regular file, lie in a managed folder and, for the full check, have the
 * expected SHA-256. Location comes first, so a file outside the managed folders is never opened
 * for hashing.
 */
#include "ambrisa/editing/recorded_path.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>

#include "ambrisa/platform/sha256.hpp"

namespace ambrisa::editing {
namespace {

EditingError failure(std::string message) {
  EditingError error;
  error.message = std::move(message);
  return error;
}

// Whether `path` is `root` or lies below it; both are canonical.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  // Compares whole path components and not characters, so "/lib/photos2/a" does not count as lying
  // within "/lib/photos".
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) return true;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::expected<std::filesystem::path, EditingError> locate_recorded_file(
    const RecordedPath& recorded, std::span<const std::filesystem::path> managed_roots) {
  // Building from a u8string makes the recorded text be read as UTF-8.
  const std::filesystem::path written(std::u8string(recorded.text.begin(), recorded.text.end()));
  const std::string shown = "\"" + recorded.text + "\"";
  if (!written.is_absolute()) return std::unexpected(failure("The edit document's path " + shown + " is not absolute."));
  std::error_code ec;
  // Links are resolved before the folder test, so a link is judged by where it leads.
  const std::filesystem::path resolved = std::filesystem::canonical(written, ec);
  if (ec || !std::filesystem::is_regular_file(resolved, ec)) {
    return std::unexpected(failure("The file " + shown + " named by the edit document does not exist."));
  }
  const bool inside = std::ranges::any_of(managed_roots, [&](const std::filesystem::path& root) {
    std::error_code root_ec;
    const auto canonical_root = std::filesystem::canonical(root, root_ec);
    // A root that cannot be resolved counts as no match and does not stop the search.
    return !root_ec && lies_within(resolved, canonical_root);
  });
  if (!inside) {
    return std::unexpected(
        failure("The file " + shown + " named by the edit document lies outside the library's managed folders."));
  }
  return resolved;
}

std::expected<std::filesystem::path, EditingError> resolve_recorded_path(
    const RecordedPath& recorded, std::span<const std::filesystem::path> managed_roots, std::string_view blob) {
  auto located = locate_recorded_file(recorded, managed_roots);
  if (!located) return located;
  const std::filesystem::path& resolved = *located;
  const std::string shown = "\"" + recorded.text + "\"";
  std::ifstream in(resolved, std::ios::binary);
  if (!in) return std::unexpected(failure("The file " + shown + " named by the edit document cannot be read."));
  platform::Sha256 digest;
  // The last, short block makes read() fail but still sets gcount. A file of 100,000 bytes is
  // hashed as 65,536 and then 34,464 bytes, and the next round gets 0 and ends.
  char buffer[1 << 16];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) digest.update(buffer, static_cast<std::size_t>(in.gcount()));
  // The loop ends the same way on end of file and on a read error; only bad() tells them apart.
  if (in.bad()) return std::unexpected(failure("The file " + shown + " named by the edit document cannot be read."));
  if (digest.hex() != lower(blob)) {
    return std::unexpected(
        failure("The file " + shown + " does not hold the content the edit document names for it."));
  }
  return resolved;
}

}  // namespace ambrisa::editing
