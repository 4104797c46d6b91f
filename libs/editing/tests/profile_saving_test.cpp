/*
 * Saves camera and lens profiles into registry files in a temporary folder and checks what is
 * added, what is matched to a stored entry and what is refused. The tests build up one file save
 * by save, so later expectations, such as the counts, depend on the earlier calls. A match answers
 * with the stored id and leaves the file alone, while a conflict answers with a message naming the
 * entry. The last test covers the path rules, links, the size limit and the joined provenance
 * text.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "ambrisa/editing/profile_saving.hpp"

#include "temp_folder.hpp"

namespace ambrisa::editing {
namespace {

namespace fs = std::filesystem;

using Folder = testing::TempFolder;

// Binary mode keeps the bytes as they are on disk, so that two reads can be compared exactly.
std::string content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The diagonal argument sets just the first matrix entry. Passing 0.5 instead of 1 gives a valid
// profile with different data for the same camera.
ZevirCameraProfile camera(std::string id, std::optional<std::string> make, std::optional<std::string> model,
                          float diagonal = 1) {
  ZevirCameraProfile p;
  p.profile_id = std::move(id);
  p.make = std::move(make);
  p.model = std::move(model);
  p.matrix = {Float3{diagonal, 0, 0}, Float3{0, 1, 0}, Float3{0, 0, 1}};
  return p;
}

// The correction holds no more than a crop factor, which is enough for the lens save to accept the
// profile.
ZevirLensProfile lens(std::string id, std::optional<std::string> make, std::string model, float focal, float distortion = 0.01f) {
  ZevirLensProfile p;
  p.profile_id = std::move(id);
  p.make = std::move(make);
  p.model = std::move(model);
  p.focal_length_mm = focal;
  p.distortion = distortion;
  p.lensfun = ZevirLensfunCorrection{};
  p.lensfun->crop_factor = 1.0f;
  return p;
}

TEST(ProfileSaving, CameraSavesAddOnceAndRefuseConflicts) {
  Folder folder;
  const auto path = folder.path / "profiles.json";
  // The file does not exist yet, so the first save has to create it.
  const auto first = save_camera_profile_to_registry_file(path, camera("r5", "Canon", "EOS R5"));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(write_camera_profile_save_result(*first), R"({"profileId":"r5","cameraProfileCount":1,"added":true})");
  const std::string bytes = content(path);
  // The bytes alone would not reveal a rewrite with equal content, so the modification time is
  // kept as well.
  const auto time = fs::last_write_time(path);

  // The same profile again, or an equal one under another id for the same camera: nothing is written.
  const auto again = save_camera_profile_to_registry_file(path, camera("r5", "Canon", "EOS R5"));
  EXPECT_EQ(write_camera_profile_save_result(*again), R"({"profileId":"r5","cameraProfileCount":1,"added":false})");
  // Make and model are compared without regard to case or outer spaces. The matrix is equal too,
  // so the reply names the stored id r5 and not the id that was offered.
  const auto renamed = save_camera_profile_to_registry_file(path, camera("other", " canon ", "eos r5 "));
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ(renamed->profile_id, "r5");
  EXPECT_FALSE(renamed->added);
  EXPECT_EQ(content(path), bytes);
  EXPECT_EQ(fs::last_write_time(path), time);

  // A stored id cannot be given new data: the first matrix entry is 0.5 here and 1 in the file.
  EXPECT_EQ(save_camera_profile_to_registry_file(path, camera("r5", "Canon", "EOS R5", 0.5f)).error().message,
            "camera profile id already exists with different data: r5");
  // A fresh id does not help when the camera is already stored with another matrix. The message
  // repeats the make as the caller spelt it.
  EXPECT_EQ(save_camera_profile_to_registry_file(path, camera("r5b", "CANON", "EOS R5", 0.5f)).error().message,
            "the registry already has a different extracted matrix for CANON EOS R5; resolve that camera entry before saving another");
  // A matrix entry of 9 fails validation. The refused profiles leave no entry behind, which the
  // count of 2 below confirms.
  EXPECT_EQ(save_camera_profile_to_registry_file(path, camera("bad", "A", "B", 9)).error().message,
            "camera profile or registry is invalid");
  // Without a model the same-camera check is skipped.
  const auto plain = save_camera_profile_to_registry_file(path, camera("plain", "Canon", std::nullopt, 0.5f));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->count, 2u);
  const auto loaded = load_profile_registry_file(path);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->camera_profiles.size(), 2u);
  // Two profiles were added, yet the provenance text stands there once: a save does not append a
  // text that is already present.
  EXPECT_EQ(loaded->source, "Ambrisa RAW camera-matrix extraction");
  // After successful and refused saves alike, no file with this ending may be left in the folder.
  for (const auto& entry : fs::directory_iterator(folder.path)) EXPECT_FALSE(entry.path().filename().string().ends_with(".partial"));
}

TEST(ProfileSaving, LensSavesMatchCalibrationsAndJoinProvenance) {
  Folder folder;
  const auto path = folder.path / "profiles.json";
  ASSERT_TRUE(save_lens_profile_to_registry_file(path, lens("a", "Canon ", "RF 50", 50.0f)));
  // The same lens spelt otherwise with the same data: the stored id.
  const auto same_lens = save_lens_profile_to_registry_file(path, lens("b", "canon", " rf 50", 50.0f));
  ASSERT_TRUE(same_lens) << same_lens.error().message;
  EXPECT_EQ(same_lens->profile_id, "a");
  EXPECT_FALSE(same_lens->added);
  // Within 0.25 mm it is the same calibration, and other data conflicts.
  EXPECT_EQ(save_lens_profile_to_registry_file(path, lens("c", "Canon", "RF 50", 50.25f, 0.02f)).error().message,
            "the registry already has a different calibration for Canon RF 50 at 50.25 mm");
  // At 50.26 the distance is 0.26, so the profile counts as another calibration and becomes the
  // second entry.
  const auto far = save_lens_profile_to_registry_file(path, lens("d", "Canon", "RF 50", 50.26f, 0.02f));
  ASSERT_TRUE(far) << far.error().message;
  EXPECT_EQ(write_lens_profile_save_result(*far), R"({"profileId":"d","lensProfileCount":2,"added":true})");
  // A stored lens without a make matches any make.
  ASSERT_TRUE(save_lens_profile_to_registry_file(path, lens("m", std::nullopt, "Z 24", 24.0f)));
  // Focal length and distortion equal those of the stored lens, so the make is the one difference,
  // and the stored id m comes back.
  const auto any_make = save_lens_profile_to_registry_file(path, lens("n", "Nikon", "Z 24", 24.0f));
  ASSERT_TRUE(any_make) << any_make.error().message;
  EXPECT_EQ(any_make->profile_id, "m");
  EXPECT_FALSE(any_make->added);
  // The match without a make also works towards a conflict: the distortion is 0.5 here and 0.01 in
  // the file. The focal length is printed with two decimals.
  EXPECT_EQ(save_lens_profile_to_registry_file(path, lens("q", "Nikon", "Z 24", 24.0f, 0.5f)).error().message,
            "the registry already has a different calibration for Nikon Z 24 at 24.00 mm");
  auto missing_focal = lens("p", "A", "B", 10.0f);
  // The helper takes a plain float, so the missing value has to be made afterwards.
  missing_focal.focal_length_mm.reset();
  EXPECT_EQ(save_lens_profile_to_registry_file(path, missing_focal).error().message,
            "only a valid focal-length-specific Lensfun profile can be saved to the lens registry");
}

TEST(ProfileSaving, PathsAndFiles) {
  Folder folder;
  const std::string bad = "profile registry path must be an absolute .json file";
  // In turn a relative path, an extension in capitals and no extension. None of these files
  // exists, so the refusal rests on the path itself.
  for (const fs::path& p : {fs::path("relative.json"), folder.path / "upper.JSON", folder.path / "none"}) {
    EXPECT_EQ(save_camera_profile_to_registry_file(p, camera("x", "A", "B")).error().message, bad) << p;
  }
  const auto real = folder.path / "real.json";
  ASSERT_TRUE(save_camera_profile_to_registry_file(real, camera("x", "A", "B")));
  fs::create_symlink(real, folder.path / "link.json");
  // Saving refuses a link while loading follows it, as the next check shows.
  EXPECT_EQ(save_camera_profile_to_registry_file(folder.path / "link.json", camera("y", "C", "D")).error().message,
            "profile registry must be a regular file, not a link");
  EXPECT_TRUE(load_profile_registry_file(folder.path / "link.json"));

  // Exactly 16 MiB is read (white space after the registry); one byte more is refused.
  std::string text = content(real);
  // White space after the registry is valid JSON but counts towards the size. The camera saved
  // next is already stored, so the save succeeds without adding an entry.
  text.resize(profile_registry_file_limit, ' ');
  std::ofstream(folder.path / "big.json", std::ios::binary) << text;
  EXPECT_TRUE(save_camera_profile_to_registry_file(folder.path / "big.json", camera("x", "A", "B")));
  text.push_back(' ');
  std::ofstream(folder.path / "big.json", std::ios::binary) << text;
  EXPECT_EQ(save_camera_profile_to_registry_file(folder.path / "big.json", camera("x", "A", "B")).error().message,
            "profile registry exceeds the 16 MiB limit");

  std::ofstream(folder.path / "two.json") << R"({"schemaVersion":2})";
  // Loading puts its own words before the validation message, while saving below passes the same
  // message on bare.
  EXPECT_EQ(load_profile_registry_file(folder.path / "two.json").error().message,
            "invalid profile registry JSON: profile registry contains invalid or duplicate profiles");
  EXPECT_EQ(save_camera_profile_to_registry_file(folder.path / "two.json", camera("x", "A", "B")).error().message,
            "profile registry contains invalid or duplicate profiles");

  // A camera save after a lens save joins the provenance texts.
  const auto mixed = folder.path / "mixed.json";
  // The lens goes first, so its text comes first in the joined source, with a semicolon and no
  // space between the two.
  ASSERT_TRUE(save_lens_profile_to_registry_file(mixed, lens("l", "Canon", "RF 50", 50.0f)));
  ASSERT_TRUE(save_camera_profile_to_registry_file(mixed, camera("c", "Canon", "R5")));
  EXPECT_EQ(load_profile_registry_file(mixed)->source,
            "Ambrisa Lensfun calibration import;Ambrisa RAW camera-matrix extraction");
}

}  // namespace
}  // namespace ambrisa::editing
