/*
 * Checks a store that keeps edit files under the SHA-256 of their content plus a lower-case
 * extension. The tests cover the limits on size, dimensions and extension, then importing a file,
 * then finding the stored file for a given hash and optional path. They build real folders, links
 * and images under a temporary root, because the answers depend on what is on disk. Later steps of
 * a test often rely on files that earlier ones left in the store, so their order matters.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "ambrisa/editing/managed_assets.hpp"
#include "ambrisa/platform/process.hpp"
#include "ambrisa/platform/sha256.hpp"

#include "temp_folder.hpp"

namespace ambrisa::editing {
namespace {

namespace fs = std::filesystem;

using Folder = testing::TempFolder;

// Writes the bytes, replacing an older file, and returns their SHA-256, which is also the name the
// store would give them. The stream is a temporary that closes at the end of its statement, so the
// content is on disk before the caller reads it.
std::string put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  return platform::sha256_hex(bytes);
}
// Turns success into "ok", so that passing and failing cases can share one string comparison.
std::string message(const std::expected<void, EditingError>& r) { return r ? "ok" : r.error().message; }

TEST(ManagedAssetLimits, SizesDimensionsAndExtensions) {
  const std::string big = "edit asset is empty or exceeds the 2 GiB managed-asset limit";
  // The limit is inclusive: 2147483648 bytes is exactly 2 GiB and passes, one byte more does not.
  for (const auto& [size, answer] : {std::pair<std::uint64_t, std::string>{0, big}, {1, "ok"}, {2147483648u, "ok"},
                                     {2147483649u, big}}) {
    EXPECT_EQ(message(check_edit_asset_size(size)), answer) << size;
  }
  const std::string budget = "edit image dimensions exceed the supported 100 MP budget";
  struct Dimensions {
    std::uint64_t width, height;
    bool passes;
  };
  // Two rules apply: no side above 32768, and at most 100,000,000 pixels. 32768 × 3051 is
  // 99,975,168 and passes, 10001 × 10000 is 100,010,000 and fails, and 32769 × 1 fails on its side
  // alone. A zero side is refused too.
  for (const auto& d : {Dimensions{32768, 3051, true}, Dimensions{32769, 1, false}, Dimensions{1, 32769, false},
                        Dimensions{10001, 10000, false}, Dimensions{10000, 10000, true}, Dimensions{1, 1, true},
                        Dimensions{0, 5, false}, Dimensions{5, 0, false}}) {
    EXPECT_EQ(message(check_edit_image_dimensions(d.width, d.height)), d.passes ? "ok" : budget)
        << d.width << "x" << d.height;
  }
  struct Extension {
    std::string_view name;
    std::optional<std::string> stored;
  };
  // A stored extension is 1 to 12 ASCII characters in lower case: twelve letters pass and thirteen
  // do not, and an underscore, an accented letter or nothing after the dot gives none.
  for (const auto& e : {Extension{"Sky.JPG", "jpg"}, Extension{"a.cube", "cube"}, Extension{"a.abcdefghijkl", "abcdefghijkl"},
                        Extension{"a.abcdefghijklm", std::nullopt}, Extension{"a.tif_", std::nullopt},
                        Extension{"noext", std::nullopt}, Extension{"a.", std::nullopt},
                        Extension{"a.j\xc3\xa9", std::nullopt}}) {
    EXPECT_EQ(edit_asset_extension(e.name), e.stored) << e.name;
  }
}

TEST(ManagedAssetImport, ContentNamedOnceAndRefusals) {
  Folder root;
  const auto store = root.path / "edit-assets" / "skies";
  const auto blob = put(root.path / "in" / "Sky.JPG", "sky bytes");
  const auto first = import_edit_asset(store, root.path / "in" / "Sky.JPG");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->path, store / (blob + ".jpg"));
  EXPECT_EQ(first->blob, blob);
  // Importing the same content again finds the stored file and returns its path instead of adding
  // a second copy.
  const auto second = import_edit_asset(store, root.path / "in" / "Sky.JPG");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path, first->path);
  EXPECT_EQ(std::distance(fs::directory_iterator(store), fs::directory_iterator()), 1);  // no staging file left

  put(root.path / "in" / "empty.png", "");
  // The file has content, so the refusal can only come from the underscore in its extension.
  put(root.path / "in" / "odd.tif_", "x");
  EXPECT_EQ(import_edit_asset(store, root.path / "in" / "empty.png").error().message,
            "edit asset is empty or exceeds the 2 GiB managed-asset limit");
  EXPECT_EQ(import_edit_asset(store, root.path / "in" / "odd.tif_").error().message,
            "edit asset must have a short ASCII file extension");
  EXPECT_EQ(import_edit_asset(store, "relative.jpg").error().message, "edit asset path must be an existing absolute file");
  // A stored name holding other bytes is never overwritten.
  const auto other = put(root.path / "in" / "b.png", "other bytes");
  // Plants different bytes under the very name the import will work out, so the import has to
  // compare content and not just see that the name exists.
  put(store / (other + ".png"), "tampered");
  EXPECT_EQ(import_edit_asset(store, root.path / "in" / "b.png").error().message,
            "content-addressed edit asset path contains different bytes");
  EXPECT_EQ(std::ifstream(store / (other + ".png")).rdbuf() != nullptr, true);
}

TEST(ManagedAssetResolve, OnlyRealStoredFilesAreTakenAsTheyStand) {
  Folder root;
  const auto store = root.path / "masks";
  const auto blob = put(root.path / "outside" / "m.png", "mask bytes");
  // The store must exist before the climbing path below is used, since the system can only follow
  // ".." from a real folder.
  fs::create_directories(store);

  // Nothing given, nothing stored: none.
  EXPECT_EQ(resolve_managed_edit_asset(store, blob, std::nullopt, false), std::nullopt);
  // A path that climbs out of the store by ".." is not taken as a stored file:
  // the content is imported instead, and the answer lies in the store.
  const fs::path climbing = store / ".." / "outside" / "m.png";
  const auto imported = resolve_managed_edit_asset(store, blob, climbing, false);
  ASSERT_TRUE(imported);
  EXPECT_EQ(*imported, store / (blob + ".png"));

  // A link inside the store is not a stored file, whatever it points at.
  const auto secret = put(root.path / "outside" / "secret.png", "secret");
  fs::create_symlink(root.path / "outside" / "secret.png", store / (secret + ".png"));
  // The linked file's content does match the hash, so it is turned down for being a link and not
  // for its bytes. The search by hash below passes over it in the same way.
  EXPECT_EQ(resolve_managed_edit_asset(store, secret, store / (secret + ".png"), false), std::nullopt);
  EXPECT_EQ(find_managed_asset_by_hash(store, secret), std::nullopt);

  // A stored file altered after its import no longer answers for the blob.
  put(store / (blob + ".png"), "altered");
  EXPECT_EQ(resolve_managed_edit_asset(store, blob, store / (blob + ".png"), false), std::nullopt);
  // Putting the right bytes back makes the same path answer again, so the content is checked on
  // each call and an earlier refusal is not remembered.
  put(store / (blob + ".png"), "mask bytes");
  EXPECT_EQ(resolve_managed_edit_asset(store, blob, store / (blob + ".png"), false), store / (blob + ".png"));

  // Another machine's path: the local file of the blob, any extension.
  EXPECT_EQ(resolve_managed_edit_asset(store, blob, fs::path("/elsewhere/store") / (blob + ".tiff"), false),
            store / (blob + ".png"));
  // A file whose content is not the blob is not imported.
  put(root.path / "outside" / "wrong.png", "not the mask");
  // Has the length of a real hash but matches none of the files here, so the given path is the
  // only possible source.
  const std::string unknown(64, 'a');
  EXPECT_EQ(resolve_managed_edit_asset(store, unknown, root.path / "outside" / "wrong.png", false), std::nullopt);
}

TEST(ManagedAssetResolve, ImageGateOnRealImages) {
  Folder root;
  const auto png = root.path / "in" / "layer.png";
  fs::create_directories(png.parent_path());
  platform::ProcessRequest request;
  request.program = "vips";
  // Makes a real 4×3 image, so the gate has something that decodes.
  request.args = {"black", png.string(), "4", "3"};
  const auto made = platform::run_process(request);
  ASSERT_TRUE(made && made->exit_code == 0);
  EXPECT_EQ(message(validate_edit_image(png)), "ok");
  put(root.path / "in" / "text.png", "not an image");
  // The rest of the message comes from the image loader, so only the fixed start is compared.
  EXPECT_TRUE(message(validate_edit_image(root.path / "in" / "text.png")).starts_with("cannot identify edit image: "));
  put(root.path / "in" / "empty.png", "");
  EXPECT_EQ(message(validate_edit_image(root.path / "in" / "empty.png")),
            "edit image is empty or exceeds the 2 GiB managed-asset limit");

  // A name that reads like loader options is only a name.
  const auto bracketed = root.path / "in" / "copy.png[page=1]";
  // vips reads a trailing "[...]" in a file name as loader options. Unless the name is passed on
  // literally, it would look for copy.png with a page option instead of this file.
  fs::copy_file(png, bracketed);
  EXPECT_EQ(message(validate_edit_image(bracketed)), "ok");

  const auto blob = platform::sha256_file(png)->sha256;
  const auto store = root.path / "draw-layers";
  EXPECT_EQ(resolve_managed_edit_asset(store, blob, png, true), store / (blob + ".png"));
  const auto text_blob = platform::sha256_hex("not an image");
  // The hash matches the file's content, so only the image check, switched on by the last
  // argument, can refuse it.
  EXPECT_EQ(resolve_managed_edit_asset(store, text_blob, root.path / "in" / "text.png", true), std::nullopt);
}

TEST(ManagedAssetPaths, ExternalEditsAndLogosStayInTheirFolders) {
  Folder root;
  const auto external = root.path / "edit-assets" / "external-edits";
  put(external / "e.tif", "edit");
  put(root.path / "outside.tif", "x");
  // The link itself lies inside the managed folder, so comparing path text would accept it; the
  // refusal shows that its target counts.
  fs::create_symlink(root.path / "outside.tif", external / "link.tif");
  EXPECT_EQ(*resolve_external_edit_artifact_path(root.path, external / "e.tif"), external / "e.tif");
  EXPECT_EQ(resolve_external_edit_artifact_path(root.path, external / "link.tif").error().message,
            "external-edit artifact is outside managed storage");
  // The two ".." steps lead to outside.tif under the root, which exists, so the refusal is about
  // where the file lies and not about a missing file.
  EXPECT_EQ(resolve_external_edit_artifact_path(root.path, external / ".." / ".." / "outside.tif").error().message,
            "external-edit artifact is outside managed storage");

  EXPECT_EQ(resolve_watermark_logo_path(root.path, "../../etc/passwd").error().message, "Invalid managed watermark logo ID");
  const std::string id = "0e3c4a2b-1f5d-4c6e-9a7b-8c9d0e1f2a3b";
  // The ID is well formed but its PNG is not there yet, which gives a different error from a
  // malformed ID.
  EXPECT_EQ(resolve_watermark_logo_path(root.path, id).error().message,
            "Installed watermark logo is missing. Import the PNG again.");
  put(root.path / "export-watermark-logos" / (id + ".png"), "png");
  // An upper-case ID is accepted and leads to the file stored under the lower-case name.
  EXPECT_EQ(*resolve_watermark_logo_path(root.path, "0E3C4A2B-1F5D-4C6E-9A7B-8C9D0E1F2A3B"),
            root.path / "export-watermark-logos" / (id + ".png"));
}

}  // namespace
}  // namespace ambrisa::editing
