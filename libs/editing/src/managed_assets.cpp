/*
 * Keeps files in a content-addressed folder, where a stored file is named by the SHA-256 of its
 * bytes plus a lower-case extension, and finds them again by that hash. Import hashes the source,
 * copies it under a temporary name, hashes the copy and renames it into place. Resolution compares
 * a candidate's hash with the wanted one, going from the given path to the folder and at last to a
 * fresh import. Two further resolvers turn a path or an ID into a canonical file inside a fixed
 * folder under the data root. The folder on disk is the state these functions share.
 */
#include "ambrisa/editing/managed_assets.hpp"

#include <algorithm>

#include "ambrisa/editing/cube_lut.hpp"
#include "ambrisa/platform/private_file.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "vips_support.hpp"

namespace ambrisa::editing {
namespace {

namespace fs = std::filesystem;

// An unreadable file gives nullopt, which compares unequal to any blob, so callers can write
// hash_of(x) == blob without a separate error check.
std::optional<std::string> hash_of(const fs::path& path) {
  auto digest = platform::sha256_file(path);
  if (!digest) return std::nullopt;
  return std::move(digest->sha256);
}

// symlink_status does not follow links, so a link to a regular file is refused here, as is a
// missing path.
bool is_plain_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(path, error)) && !error;
}

// Whether `inner` (canonical) lies inside `folder` (canonical), component by component.
bool lies_inside(const fs::path& inner, const fs::path& folder) {
  // Comparing whole components keeps "/a/bc" from counting as inside "/a/b", which a string prefix
  // test would accept.
  auto i = inner.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++i) {
    if (i == inner.end() || *i != *f) return false;
  }
  // Components must remain after the folder's own, so the folder itself does not count as inside.
  return i != inner.end();
}

}  // namespace

// Gives the extension without its dot in lower case, since it becomes part of a stored file name:
// "photo.JPG" gives "jpg". Anything but ASCII letters and digits is refused.
std::optional<std::string> edit_asset_extension(const fs::path& source) {
  const std::string ext = source.extension().string();
  // The length includes the dot, so 1 to 12 characters after it are accepted; a lone "." or no
  // extension is refused.
  if (ext.size() < 2 || ext.size() > 13) return std::nullopt;
  std::string out;
  for (char c : std::string_view(ext).substr(1)) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9')) return std::nullopt;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

std::expected<void, EditingError> check_edit_asset_size(std::uint64_t size) {
  if (size < 1 || size > edit_asset_limit) return editing_failure("edit asset is empty or exceeds the 2 GiB managed-asset limit");
  return {};
}

std::expected<void, EditingError> check_edit_image_dimensions(std::uint64_t width, std::uint64_t height) {
  // The sides are tested before the product, so the multiplication is reached only for sides
  // within the limit.
  if (width < 1 || height < 1 || width > edit_image_side_limit || height > edit_image_side_limit ||
      width * height > edit_image_pixel_limit) {
    return editing_failure("edit image dimensions exceed the supported 100 MP budget");
  }
  return {};
}

// The source stays where it is. Importing the same bytes with the same extension again returns the
// existing file; the same bytes under another extension are stored as a second file.
std::expected<StoredEditAsset, EditingError> import_edit_asset(const fs::path& folder, const fs::path& source) {
  std::error_code error;
  if (!source.is_absolute() || !fs::is_regular_file(source, error)) {
    return editing_failure("edit asset path must be an existing absolute file");
  }
  const auto size = fs::file_size(source, error);
  if (error) return editing_failure(error.message());
  // The size is checked before hashing, so an oversized file is refused without being read
  // through.
  if (auto sized = check_edit_asset_size(size); !sized) return std::unexpected(std::move(sized.error()));
  const auto ext = edit_asset_extension(source);
  if (!ext) return editing_failure("edit asset must have a short ASCII file extension");
  auto digest = platform::sha256_file(source);
  if (!digest) return editing_failure(digest.error().message());
  const std::string blob = digest->sha256;
  fs::create_directories(folder, error);
  if (error) return editing_failure(error.message());

  const fs::path final_path = folder / (blob + "." + *ext);
  // An existing stored file of the name must hold the same bytes.
  const auto settled = [&]() -> std::expected<StoredEditAsset, EditingError> {
    auto stored = platform::sha256_file(final_path);
    if (!stored) return editing_failure(stored.error().message());
    if (stored->sha256 != blob) return editing_failure("content-addressed edit asset path contains different bytes");
    return StoredEditAsset{final_path, blob};
  };
  if (is_plain_file(final_path)) return settled();

  // The stage lies in the target folder so that the rename stays within one file system. The
  // random part keeps parallel imports of the same bytes apart, and the leading dot and extra
  // parts keep its stem from equalling the blob in find_managed_asset_by_hash.
  const fs::path stage = folder / ("." + blob + "." + platform::Uuid::random_v4().to_string() + ".tmp." + *ext);
  const auto drop_stage = [&] {
    std::error_code ignored;
    fs::remove(stage, ignored);
  };
  fs::copy_file(source, stage, fs::copy_options::none, error);
  if (error) {
    drop_stage();
    return editing_failure(error.message());
  }
  // The source may have changed between its hash and the copy. Hashing the copy ensures that the
  // bytes moved into place are those the name states.
  auto copied = platform::sha256_file(stage);
  if (!copied) {
    drop_stage();
    return editing_failure(copied.error().message());
  }
  if (copied->sha256 != blob) {
    drop_stage();
    return editing_failure("edit asset changed while it was being copied");
  }
  fs::rename(stage, final_path, error);
  if (!error) return StoredEditAsset{final_path, blob};
  const std::string rename_error = error.message();
  // A failed rename is still a success if another import has put the file there meanwhile,
  // provided its bytes match.
  if (is_plain_file(final_path)) {
    auto won = settled();
    drop_stage();
    return won;
  }
  drop_stage();
  return editing_failure(rename_error);
}

namespace {

// The width and height from the image's header, its format known from its
// content.
std::expected<std::pair<std::uint64_t, std::uint64_t>, EditingError> header_dimensions(const fs::path& path) {
  if (!vips_ready()) return editing_failure("cannot identify edit image: the image library failed to start");
  // The file is opened as a source, so its name is never read as loader
  // options ("a.png[page=2]"); the loader is chosen from the content, and
  // opening reads the header only.
  VipsSource* source = vips_source_new_from_file(path.c_str());
  if (source == nullptr) return editing_failure("cannot identify edit image: " + vips_failure());
  if (vips_foreign_find_load_source(source) == nullptr) {
    g_object_unref(source);
    return editing_failure("cannot identify edit image: " + vips_failure());
  }
  VipsImage* image = vips_image_new_from_source(source, "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  // The image holds its own reference to the source, so this one is released whether or not
  // opening worked.
  g_object_unref(source);
  if (image == nullptr) return editing_failure("cannot read edit image dimensions: " + vips_failure());
  const auto width = static_cast<std::uint64_t>(vips_image_get_width(image));
  const auto height = static_cast<std::uint64_t>(vips_image_get_height(image));
  g_object_unref(image);
  return std::pair{width, height};
}

}  // namespace

// Checks the byte size first, then the dimensions from the header, so an image over the budget is
// refused before its pixels are decoded.
std::expected<void, EditingError> validate_edit_image(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) return editing_failure(error.message());
  if (size < 1 || size > edit_asset_limit)
    return editing_failure("edit image is empty or exceeds the 2 GiB managed-asset limit");
  auto dimensions = header_dimensions(path);
  if (!dimensions) return std::unexpected(std::move(dimensions.error()));
  return check_edit_image_dimensions(dimensions->first, dimensions->second);
}

bool managed_lut_loads(const fs::path& path) { return read_lut_file(path).has_value(); }

// Returns the first match in directory order, which is unspecified when the same blob is stored
// under several extensions. An unreadable folder counts as not found.
std::optional<fs::path> find_managed_asset_by_hash(const fs::path& folder, std::string_view blob) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return std::nullopt;
    const auto& entry = it->path();
    // The stem test costs no file access, so files with other names are not hashed.
    if (entry.stem().string() != blob || !is_plain_file(entry)) continue;
    if (hash_of(entry) == blob) return entry;
  }
  return std::nullopt;
}

// Tries the cheapest source first: the path as given, the expected name in the folder, a scan of
// the folder, then an import from outside. Without a path only the scan is possible.
std::optional<fs::path> resolve_managed_edit_asset(const fs::path& folder, std::string_view blob,
                                                   const std::optional<fs::path>& path, bool image_check) {
  if (!path) return find_managed_asset_by_hash(folder, blob);
  std::error_code error;
  // A path into the store is taken as it stands only when it really is a
  // stored file: no "..", no link, inside the folder once resolved, and
  // holding the blob.
  const bool climbs = std::any_of(path->begin(), path->end(), [](const fs::path& part) { return part == ".."; });
  if (!climbs && is_plain_file(*path)) {
    const auto canonical_folder = fs::canonical(folder, error);
    const auto canonical_path = error ? fs::path{} : fs::canonical(*path, error);
    if (!error && lies_inside(canonical_path, canonical_folder) && hash_of(canonical_path) == blob) {
      return canonical_path;
    }
  }
  // Helps when the path names another location: blob "ab12" with "/old/ab12.PNG" leads to
  // "ab12.png" in the folder, found with one hash and no scan.
  if (const auto ext = edit_asset_extension(*path)) {
    const fs::path direct = folder / (std::string(blob) + "." + *ext);
    if (is_plain_file(direct) && hash_of(direct) == blob) return direct;
  }
  if (auto found = find_managed_asset_by_hash(folder, blob)) return found;
  // The file outside the store must already hold the blob, so a file edited since then is not
  // imported in its place.
  if (path->is_absolute() && is_plain_file(*path) && hash_of(*path) == blob) {
    if (image_check && !validate_edit_image(*path)) return std::nullopt;
    auto stored = import_edit_asset(folder, *path);
    // The import hashes the file anew, so its blob is compared again in case the file changed
    // after the test above.
    if (stored && stored->blob == blob) return stored->path;
  }
  return std::nullopt;
}

std::expected<fs::path, EditingError> resolve_external_edit_artifact_path(const fs::path& data_root,
                                                                          const fs::path& artifact) {
  std::error_code error;
  // Both paths are made canonical before they are compared, so a link inside the folder that
  // points elsewhere is judged by its target.
  const auto folder = fs::canonical(data_root / "edit-assets" / "external-edits", error);
  if (error) return editing_failure("managed external-edit storage is unavailable: " + error.message());
  const auto canonical = fs::canonical(artifact, error);
  if (error) return editing_failure("external-edit artifact is unavailable: " + error.message());
  if (!lies_inside(canonical, folder) || !fs::is_regular_file(canonical, error)) {
    return editing_failure("external-edit artifact is outside managed storage");
  }
  return canonical;
}

std::expected<fs::path, EditingError> resolve_watermark_logo_path(const fs::path& data_root, std::string_view logo_id) {
  const auto id = platform::Uuid::parse(logo_id);
  if (!id) return editing_failure("Invalid managed watermark logo ID");
  const std::string missing = "Installed watermark logo is missing. Import the PNG again.";
  std::error_code error;
  const auto folder = fs::canonical(data_root / "export-watermark-logos", error);
  if (error) return editing_failure(missing);
  // The name is built from the parsed ID and not from the caller's text, so separators or ".." in
  // logo_id cannot reach the path.
  const auto file = fs::canonical(folder / (id->to_string() + ".png"), error);
  if (error) return editing_failure(missing);
  if (!lies_inside(file, folder) || !fs::is_regular_file(file, error)) {
    return editing_failure("Watermark logo must be stored in Ambrisa's managed logo folder");
  }
  return file;
}

}  // namespace ambrisa::editing
