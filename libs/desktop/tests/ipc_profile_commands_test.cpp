// The editor's profile commands through the dispatcher, over real files:
// profile and registry loads with their checks, registry saves, the profile
// lookup for a photograph, noise profiles and camera profiles taken from a
// RAW file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ambrisa/platform/process.hpp"
#include "desktop_test_support.hpp"
#include "ipc_test_support.hpp"

namespace ambrisa::desktop::ipc {
namespace {

namespace fs = std::filesystem;
using desktop_test::read_file;
using desktop_test::TempFolder;
using desktop_test::write_file;
using nlohmann::json;

// Builds a record that passes the camera checks: the default identity matrix can be inverted and
// the bias is 0. Make and model are json, not strings, so that a test can pass null for a profile
// without them.
json camera(const std::string& id, json make, json model, json matrix = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}) {
  return {{"profileId", id}, {"make", make}, {"model", model}, {"matrix", matrix}, {"exposureBias", 0}};
}

// A lens record with all corrections at zero. The focal length is json so that it can be null, for
// a profile not tied to one focal length.
json lens(const std::string& id, json make, json model, json focal) {
  return {{"profileId", id},        {"make", make},    {"model", model},
          {"focalLengthMm", focal}, {"distortion", 0}, {"chromaticAberration", 0},
          {"vignette", 0},          {"lensfun", {{"cropFactor", 1.0}}}};
}

json registry(json cameras, json lenses) {
  return {{"schemaVersion", 1}, {"cameraProfiles", cameras}, {"lensProfiles", lenses}};
}

// Runs profile commands through a real dispatcher against files in a temporary folder. No
// application state is registered, so these commands have to work from their arguments and files
// alone. The registry and task queue are declared before the dispatcher that is built from them.
class ProfileCommands : public ::testing::Test {
 protected:
  ProfileCommands() : dispatcher_(build_handlers(), tasks_.runner(), CommandEnvironment{&states_, nullptr, {}}) {}

  Reply invoke(const std::string& name, const json& args) { return testing::call(dispatcher_, tasks_, name, args.dump()); }
  // Returns the reply even when the expectation failed. A caller that parses it then gets an
  // exception from the refusal text, which the test framework reports as a second failure.
  std::string ok(const std::string& name, const json& args) {
    Reply reply = invoke(name, args);
    EXPECT_TRUE(reply.ok) << name << ": " << reply.value;
    return reply.value;
  }
  // The counterpart for calls that must fail; it hands back the message so the caller can compare
  // all of it or just its start.
  std::string refused(const std::string& name, const json& args) {
    Reply reply = invoke(name, args);
    EXPECT_FALSE(reply.ok) << name << ": " << reply.value;
    return reply.value;
  }
  // Writes the file and returns its full path, since the load commands refuse relative ones.
  std::string file(const std::string& name, const std::string& bytes) {
    write_file(folder_.path / name, bytes);
    return (folder_.path / name).string();
  }

  TempFolder folder_;
  StateRegistry states_;
  testing::QueuedTasks tasks_;
  Dispatcher dispatcher_;
};

// One table covers the three load commands, with a path, size or content fault in each refused
// row. Accepted rows sit next to refused ones to mark where a limit lies.
TEST_F(ProfileCommands, LoadsCheckTheirPathsSizesAndRecords) {
  fs::create_directories(folder_.path / "folder");
  const std::string good_lens = lens("l", "Canon", "EF 50mm", 50).dump();
  json far_lens = lens("l", "Canon", "EF 50mm", 50);
  far_lens["vignette"] = 150;
  json biased = camera("c", "A", "B");
  biased["exposureBias"] = 9;
  json unchecked = camera("c", "A", "B");
  unchecked["strength"] = 5;  // only the id, the matrix and the bias are checked
  std::string padded = good_lens;
  // JSON allows trailing spaces, so the record is padded to exactly 1,048,576 bytes without
  // changing its meaning. That size still loads; the row after it adds a single space and is
  // refused.
  padded.resize(1'048'576, ' ');
  struct Case {
    std::string command;
    std::string path;
    std::string reply;  // a refusal's text, or "" for a success
  };
  const std::string lens_path = "lens profile path must be an existing absolute file";
  const std::string matrix = "camera profile matrix or exposure bias is outside the supported range";
  // In "flat" the middle row of the matrix is zero, so its determinant is 0 and it can't be
  // inverted. "long" has an id of 161 characters, one past the limit, and shares the matrix
  // message. "caps.JSON" loads, although saving to an upper-case extension is refused. "twice"
  // repeats an id with a different model, so the id alone makes a duplicate.
  const Case cases[] = {
      {"rapid_load_lens_profile", "relative/lens.json", lens_path},
      {"rapid_load_lens_profile", (folder_.path / "folder").string(), lens_path},
      {"rapid_load_lens_profile", (folder_.path / "missing.json").string(), lens_path},
      {"rapid_load_lens_profile", file("padded.json", padded), ""},
      {"rapid_load_lens_profile", file("big.json", padded + " "), "lens profile JSON exceeds the 1 MiB size limit"},
      {"rapid_load_lens_profile", file("far.json", far_lens.dump()), "lens profile coefficients are outside the supported range"},
      {"rapid_load_camera_profile", "camera.json", "camera profile path must be an existing absolute file"},
      {"rapid_load_camera_profile", file("unchecked.json", unchecked.dump()), ""},
      {"rapid_load_camera_profile", file("biased.json", biased.dump()), matrix},
      {"rapid_load_camera_profile", file("flat.json", camera("c", "A", "B", {{1, 0, 0}, {0, 0, 0}, {0, 0, 1}}).dump()), matrix},
      {"rapid_load_camera_profile", file("long.json", camera(std::string(161, 'c'), "A", "B").dump()), matrix},
      {"rapid_load_camera_profile", file("empty.json", ""), "invalid camera profile JSON: "},
      {"rapid_load_profile_registry", file("caps.JSON", registry(json::array({camera("c", "A", "B")}), json::array()).dump()), ""},
      {"rapid_load_profile_registry",
       file("twice.json", registry(json::array({camera("c", "A", "B"), camera("c", "A", "C")}), json::array()).dump()),
       "invalid profile registry JSON: profile registry contains invalid or duplicate profiles"},
      {"rapid_load_profile_registry", "registry.json", "profile registry path must be an existing absolute file"},
  };
  for (const auto& c : cases) {
    const Reply reply = invoke(c.command, {{"path", c.path}});
    EXPECT_EQ(reply.ok, c.reply.empty()) << c.command << " " << c.path << ": " << reply.value;
    // Compared by prefix because the JSON parser's own wording may follow, as with the empty file.
    if (!c.reply.empty()) {
      EXPECT_TRUE(reply.value.starts_with(c.reply)) << c.path << ": " << reply.value;
    }
  }
  // Replies are the records written afresh, compactly.
  const json loaded = json::parse(ok("rapid_load_lens_profile", {{"path", folder_.path / "padded.json"}}));
  EXPECT_EQ(loaded["profileId"], "l");
  EXPECT_EQ(loaded["focalLengthMm"], 50.0);
  // caps.JSON is used because none of its strings holds a space, so any space in the reply would
  // come from formatting.
  EXPECT_EQ(ok("rapid_load_profile_registry", {{"path", folder_.path / "caps.JSON"}}).find(' '), std::string::npos);
  EXPECT_EQ(refused("rapid_load_lens_profile", json::object()), "Command rapid_load_lens_profile is missing its argument `path`.");
}

// Follows one registry file through its life: created by the first save, left alone by a repeated
// one, extended by a camera, and unchanged by the refusals at the end. The steps build on each
// other, so their order matters.
TEST_F(ProfileCommands, SavesAddToTheRegistryFileOnce) {
  const std::string path = (folder_.path / "profiles.json").string();
  // The file does not exist yet; the save has to create it.
  EXPECT_EQ(ok("rapid_save_lens_profile_to_registry", {{"path", path}, {"profile", lens("l50", "Canon", "EF 50mm", 50)}}),
            R"({"profileId":"l50","lensProfileCount":1,"added":true})");
  // Kept to show that saving an identical profile again leaves the file as it was, byte for byte,
  // and answers with added false.
  const std::string bytes = read_file(path);
  EXPECT_EQ(ok("rapid_save_lens_profile_to_registry", {{"path", path}, {"profile", lens("l50", "Canon", "EF 50mm", 50)}}),
            R"({"profileId":"l50","lensProfileCount":1,"added":false})");
  EXPECT_EQ(read_file(path), bytes);
  // The count covers cameras alone: it is 1 although the file already holds a lens.
  EXPECT_EQ(ok("rapid_save_camera_profile_to_registry", {{"path", path}, {"profile", camera("r5", "Canon", "EOS R5")}}),
            R"({"profileId":"r5","cameraProfileCount":1,"added":true})");
  const json stored = json::parse(ok("rapid_load_profile_registry", {{"path", path}}));
  // Each kind of save adds its own source text, joined by a semicolon in the order of the saves.
  // Saving the same lens twice did not repeat the first one.
  EXPECT_EQ(stored["source"], "Ambrisa Lensfun calibration import;Ambrisa RAW camera-matrix extraction");
  const std::string reply = ok("rapid_load_profile_registry", {{"path", path}});
  // Checked on the raw reply, because a parsed json object sorts its keys and no longer shows the
  // order they were written in.
  EXPECT_LT(reply.find("\"cameraProfiles\""), reply.find("\"lensProfiles\""));

  // The link leads to a valid registry, so being a link is the one thing wrong with it.
  fs::create_symlink(path, folder_.path / "link.json");
  struct Case {
    std::string command;
    json args;
    std::string message;
  };
  // The last row reuses the id r5 with 2 instead of 1 in the first matrix cell. An id that exists
  // with other data is an error, not an update, whereas identical data was accepted above.
  const Case cases[] = {
      {"rapid_save_camera_profile_to_registry", {{"path", "profiles.json"}, {"profile", camera("x", "A", "B")}},
       "profile registry path must be an absolute .json file"},
      {"rapid_save_camera_profile_to_registry", {{"path", folder_.path / "p.JSON"}, {"profile", camera("x", "A", "B")}},
       "profile registry path must be an absolute .json file"},
      {"rapid_save_lens_profile_to_registry", {{"path", folder_.path / "link.json"}, {"profile", lens("m", "A", "B", 35)}},
       "profile registry must be a regular file, not a link"},
      {"rapid_save_lens_profile_to_registry", {{"path", path}}, "Command rapid_save_lens_profile_to_registry is missing its argument `profile`."},
      {"rapid_save_lens_profile_to_registry", {{"path", path}, {"profile", {{"profileId", "m"}}}},
       "Command rapid_save_lens_profile_to_registry has an invalid argument `profile`: "},
      {"rapid_save_camera_profile_to_registry", {{"path", path}, {"profile", camera("r5", "Canon", "EOS R5", {{2, 0, 0}, {0, 1, 0}, {0, 0, 1}})}},
       "camera profile id already exists with different data: r5"},
  };
  for (const auto& c : cases) {
    const std::string message = refused(c.command, c.args);
    EXPECT_TRUE(message.starts_with(c.message)) << c.args.dump() << ": " << message;
  }
  // A refusal must leave nothing behind: no new file for the rejected name, and still one camera
  // in the registry.
  EXPECT_FALSE(fs::exists(folder_.path / "p.JSON"));
  EXPECT_EQ(json::parse(read_file(path))["cameraProfiles"].size(), 1u);
}

TEST_F(ProfileCommands, ResolutionPicksTheBestFittingProfiles) {
  // The list holds deliberate rivals: two equal R5 records, an R6 without a make ahead of one with
  // it, and a record with neither make nor model.
  const json cameras = json::array({camera("first-r5", "Canon", "EOS R5"), camera("model-only", nullptr, "EOS R6"),
                                    camera("r6", "Canon", "EOS R6"), camera("nameless", nullptr, nullptr),
                                    camera("second-r5", "Canon", "EOS R5"), camera("nikon", "Nikon", "D850")});
  // Two lenses on either side of the focal length tolerance for a query of 50 mm: 50.25 is 0.25
  // away and matches, 50.3 is 0.3 away and does not. 50.25 has an exact binary form, so rounding
  // does not blur the first case.
  const json lenses = json::array({lens("at-50.25", "Canon", "EF 50mm f/1.8", 50.25), lens("at-50.3", "Sigma", "Art 35", 50.3)});
  // This one has no focal length and is last in the list. It is chosen when the query gives no
  // focal length, but loses to the 50.25 mm record when the query asks for 50.
  json generic = lens("generic", "Canon", "EF 50mm f/1.8", nullptr);
  generic.erase("lensfun");
  json lens_list = lenses;
  lens_list.push_back(generic);
  const std::string path = file("registry.json", registry(cameras, lens_list).dump());
  struct Case {
    json query;
    json camera;
    json lens;
  };
  // Of two equal R5 records the later one wins. "canon" and "EOS-R6" still find r6, so case and
  // punctuation don't count, and the record with a make beats the one without. "NIKON CORPORATION"
  // does not match "Nikon". A make without a model finds nothing, for cameras and lenses alike,
  // and the nameless record is not a fallback for an unknown camera.
  const Case cases[] = {
      {{{"cameraMake", "Canon"}, {"cameraModel", "EOS R5"}}, "second-r5", nullptr},
      {{{"cameraMake", "canon"}, {"cameraModel", "EOS-R6"}}, "r6", nullptr},
      {{{"cameraMake", "NIKON CORPORATION"}, {"cameraModel", "D850"}}, nullptr, nullptr},
      {{{"cameraMake", "Canon"}}, nullptr, nullptr},
      {{{"cameraMake", "Fuji"}, {"cameraModel", "X100"}}, nullptr, nullptr},
      {{{"lensMake", "Canon"}, {"lensModel", "EF 50mm F1.8"}, {"lensFocalLengthMm", 50}}, nullptr, "at-50.25"},
      {{{"lensMake", "Canon"}, {"lensModel", "EF 50mm F1.8"}}, nullptr, "generic"},
      {{{"lensMake", "Sigma"}, {"lensModel", "Art 35"}, {"lensFocalLengthMm", 50}}, nullptr, nullptr},
      {{{"lensMake", "Canon"}, {"lensFocalLengthMm", 50}}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    json args = c.query;
    args["path"] = path;
    // Finding no profile is a successful reply with null ids, so even the rows without a match go
    // through ok().
    const std::string reply = ok("rapid_resolve_profile_metadata", args);
    EXPECT_EQ(reply, json({{"cameraProfileId", c.camera}, {"lensProfileId", c.lens}}).dump()) << c.query.dump();
  }
  EXPECT_EQ(refused("rapid_resolve_profile_metadata", {{"path", path}, {"lensFocalLengthMm", 0.05}}),
            "lens focal length must be a positive finite value");
  // Carries the same bad focal length as the call above but a relative path as well; the path is
  // reported, so it is checked first.
  EXPECT_EQ(refused("rapid_resolve_profile_metadata", {{"path", "registry.json"}, {"lensFocalLengthMm", 0.05}}),
            "profile registry path must be an existing absolute file");
}

TEST_F(ProfileCommands, NoiseProfilesAreInterpolatedOrNull) {
  // The two samples differ in "a", 1 at ISO 100 and 3 at ISO 200, so ISO 150 lies halfway: 1 + 0.5
  // * (3 - 1) = 2. The equal "b" values stay constant.
  const json sample100 = {{"iso", 100}, {"a", {1, 1, 1}}, {"b", {0.5, 0.5, 0.5}}};
  const json sample200 = {{"iso", 200}, {"a", {3, 3, 3}}, {"b", {0.5, 0.5, 0.5}}};
  const json database = {{"version", 0},
                         {"noiseprofiles", {{{"maker", "Canon"}, {"models", {{{"model", "EOS 5D"}, {"profiles", {sample100, sample200}}}}}}}}};
  const std::string path = file("noise.json", database.dump());
  const auto resolve = [&](json args) {
    args["path"] = path;
    return invoke("rapid_resolve_noise_profile", args);
  };
  // The database says "Canon" and "EOS 5D". The surrounding spaces, the "Inc." and the make
  // repeated in the model must not prevent the match.
  const Reply middle = resolve({{"cameraMake", " Canon Inc. "}, {"cameraModel", "Canon EOS 5D"}, {"iso", 150}});
  ASSERT_TRUE(middle.ok) << middle.value;
  const json profile = json::parse(middle.value);
  EXPECT_EQ(profile["noiseA"], json({2.0, 2.0, 2.0}));
  EXPECT_EQ(profile["edgeThreshold"], 0.08);
  // The reply names the camera as the caller gave it, with the outer spaces trimmed, and not as
  // the database spells it.
  EXPECT_EQ(profile["profileSource"], json({{"cameraMake", "Canon Inc."}, {"cameraModel", "Canon EOS 5D"}, {"iso", 150}}));
  // ISO 50 and 400 lie outside the samples at 100 and 200, and values are not extended beyond
  // them. A missing model can't be matched either. All three are successful replies of null,
  // unlike the ISO errors below.
  for (const json& args : {json{{"cameraMake", "Canon"}, {"cameraModel", "EOS 5D"}, {"iso", 50}},
                           json{{"cameraMake", "Canon"}, {"cameraModel", "EOS 5D"}, {"iso", 400}},
                           json{{"cameraMake", "Canon"}, {"iso", 100}}}) {
    const Reply none = resolve(args);
    EXPECT_TRUE(none.ok) << none.value;
    EXPECT_EQ(none.value, "null") << args.dump();
  }
  // The model is missing here too, but a missing ISO is an error and is reported instead of null.
  EXPECT_EQ(resolve({{"cameraMake", "Canon"}}).value, "ISO is required to resolve a noise profile");
  EXPECT_EQ(resolve({{"iso", 0}}).value, "ISO must be positive");
  // With a bad path and a bad ISO together, the path is reported.
  EXPECT_EQ(refused("rapid_resolve_noise_profile", {{"path", "noise.json"}, {"iso", 0}}),
            "noise profile database path must be an existing absolute file");
  // The version is checked even though the profile list is empty, so a newer format is refused and
  // not read as a database without matches.
  const std::string newer = file("newer.json", R"({"version":1,"noiseprofiles":[]})");
  EXPECT_EQ(refused("rapid_resolve_noise_profile", {{"path", newer}, {"iso", 100}}),
            "invalid noise profile JSON: unsupported noise profile database version 1 (expected 0)");
}

// Uses the Lensfun database installed on the system, so the test depends on that folder and its
// Canon entries. The base request is valid, and each refused row changes one field of it.
TEST_F(ProfileCommands, LensfunProfilesAreMatchedInDebiansDatabase) {
  // The extra key "unknown" is there to show that fields the command does not know are ignored.
  const json shot = {{"path", "/usr/share/lensfun/version_1"},
                     {"lensMake", "Canon"},
                     {"lensModel", "Canon EF 24-105mm f/4L IS USM"},
                     {"focalLengthMm", 50},
                     {"aperture", 5.6},
                     {"distance", 10},
                     {"unknown", true}};
  const json profile = json::parse(ok("rapid_load_lensfun_profile", {{"request", shot}}));
  // The id joins maker, model and focal length. The model loses its spaces and punctuation, so
  // "24-105mm f/4L" becomes "24105mmf4L", and the focal length is written with three decimals.
  EXPECT_EQ(profile["profileId"], "lensfun/Canon-CanonEF24105mmf4LISUSM-50.000");
  // The request names a folder, yet the provenance gives the single file in which the lens was
  // found, without its path.
  EXPECT_EQ(profile["lensfun"]["provenance"]["sourceFileName"], "slr-canon.xml");
  struct Case {
    json change;
    std::string message;
  };
  // A blank lens model and a null one fail differently: the blank is a valid string that the
  // command itself rejects, while null already fails when the request is read. The folder that
  // does not exist is reported with the system's error text.
  const Case cases[] = {
      {{{"path", "version_1"}}, "Lensfun source must be an absolute XML file or database directory"},
      {{{"focalLengthMm", 0}}, "focal length must be a positive finite number"},
      {{{"aperture", 0}}, "aperture and distance must be finite positive values"},
      {{{"distance", -1}}, "aperture and distance must be finite positive values"},
      {{{"lensModel", "  "}}, "lens model is required for Lensfun matching"},
      {{{"lensModel", nullptr}}, "Command rapid_load_lensfun_profile has an invalid argument `request`: "},
      {{{"path", (folder_.path / "absent").string()}}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    json request = shot;
    // update() stores a null value instead of removing the key, which is what lets the null lens
    // model reach the command.
    request.update(c.change);
    const std::string message = refused("rapid_load_lensfun_profile", {{"request", request}});
    EXPECT_TRUE(message.starts_with(c.message)) << c.change.dump() << ": " << message;
  }
  // A distance of zero and no aperture pass the checks.
  json near = shot;
  near["distance"] = 0;
  near.erase("aperture");
  EXPECT_TRUE(invoke("rapid_load_lensfun_profile", {{"request", near}}).ok);
}

TEST_F(ProfileCommands, CameraProfilesComeFromTheMatricesOfARawFile) {
  // A Python script writes the RAW fixtures into the temporary folder, so the test needs python3
  // at this path.
  platform::ProcessRequest request;
  request.program = "/usr/bin/python3";
  request.args = {AMBRISA_RENDER_FIXTURE_SCRIPT, (folder_.path / "raw").string()};
  const auto made = platform::run_process(request);
  // Fatal, because everything below reads the DNG file this script has to produce.
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->stderr_bytes : "");
  const std::string dng = (folder_.path / "raw" / "profile.dng").string();
  // Id and make in the result are those passed in the request. The model may be null.
  const json profile = json::parse(
      ok("rapid_extract_camera_profile", {{"path", dng}, {"profileId", "cam/one"}, {"make", "Maker"}, {"model", nullptr}}));
  EXPECT_EQ(profile["profileId"], "cam/one");
  EXPECT_EQ(profile["make"], "Maker");
  // The request carries no temperature, so this value has to be supplied by the extraction.
  EXPECT_EQ(profile["primaryTemperatureKelvin"], 6504.0);
  // Path and id are both bad; the path is reported first. The call after it repeats the blank id
  // with the real file, so that the id check is reached, and shows that an id of spaces counts as
  // empty.
  EXPECT_EQ(refused("rapid_extract_camera_profile", {{"path", "x.dng"}, {"profileId", " "}}),
            "RAW path must be an existing absolute file");
  EXPECT_EQ(refused("rapid_extract_camera_profile", {{"path", dng}, {"profileId", " "}}),
            "camera profile id must be non-empty and at most 160 bytes");
}

}  // namespace
}  // namespace ambrisa::desktop::ipc
