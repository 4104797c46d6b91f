// The installer against a local pack server serving stand-in packs with their
// own pins: fresh, resumed and refused downloads, bodies that end early, run
// long or stall, files that fail their digest, pauses, bundles and the LaMa
// notices and manifest with or without the DirectML graph, and the SD 1.5
// pack with its deterministic VAE graph.
#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "ambrisa/ml/deterministic_vae_encoder.hpp"
#include "ambrisa/ml/lama_directml_graph.hpp"
#include "ambrisa/ml/model_installer.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "support/standin_models.hpp"
#include "support/pack_server.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;
using testing::PackServer;
using testing::ServedFile;

// Repeatable filler: the step of 31 runs through all 97 remainders before repeating, so with seed
// 'a' byte 0 is 'a' and byte 4 is 'a' + 27, from 124 % 97. Two different seeds differ at every
// position, so their bodies never share a digest.
std::string bytes_of(std::size_t size, char seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + (i * 31) % 97);
  return out;
}

using ambrisa::ml::testing::read_file;
using ambrisa::ml::testing::write_file;

// Files named like `prefix` under the file's folder.
std::vector<fs::path> siblings_starting(const fs::path& file, const std::string& suffix) {
  std::vector<fs::path> found;
  // The iterator would throw on a folder that does not exist; here that simply means nothing was
  // found.
  if (!fs::exists(file.parent_path())) return found;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    // Matches the full file name followed by the suffix and then anything, so names with a varying
    // tail after ".corrupt." are found too.
    if (entry.path().filename().string().starts_with(file.filename().string() + suffix)) found.push_back(entry.path());
  }
  return found;
}

// Tests steer an installation by changing the pins, the settings, the pause signal or what the
// server answers, and then calling install again. The folder under root persists between those
// calls, which is how resuming and repeated installs are exercised.
class Installer : public ::testing::Test {
 protected:
  Installer() {
    root = fs::temp_directory_path() / ("ambrisa-installer-" + platform::Uuid::random_v4().to_string());
    fs::create_directories(root);
  }
  ~Installer() override { fs::remove_all(root); }

  // Pins every file of `pack` to the bytes given (in catalogue order) and
  // serves them under "/<relative path>".
  void stand_in(ModelPack pack, const std::vector<std::string>& contents) {
    // Counts only this pack's artifacts, so the contents line up with them by position. Too few
    // contents make at() throw, while surplus ones are ignored.
    std::size_t next = 0;
    for (ModelArtifact& artifact : pins.artifacts) {
      if (artifact.pack != pack) continue;
      const std::string& bytes = contents.at(next++);
      // Size and digest come from the very bytes that are served, so the download verifies by
      // default. A test that wants a failure serves something else under the same path afterwards
      // and leaves the pin alone.
      artifact.size = bytes.size();
      artifact.sha256 = platform::sha256_hex(bytes);
      artifact.source_url = server.url("/" + artifact.relative_path);
      server.serve("/" + artifact.relative_path, ServedFile{bytes});
      // Keeps the intended bytes apart from the server, so they can still be compared after a test
      // has replaced the answer.
      served[artifact.relative_path] = bytes;
    }
  }

  // Builds a new catalogue from the current pins on each call, so a change to the pins or settings
  // takes effect with the next install. The record of verified files is shared by all managers of
  // one test.
  ModelManager manager() {
    auto catalogue = ModelPackCatalogue::from_pins(pins);
    EXPECT_TRUE(catalogue) << catalogue.error();
    ModelManager m{root, std::make_shared<const ModelPackCatalogue>(std::move(*catalogue)), verified, settings};
    return m;
  }

  std::expected<ModelPackStatus, MlError> install(ModelPack pack) { return install_pack(manager(), pause, pack); }

  fs::path target(std::string_view relative) const { return catalogue_path(root, relative); }

  fs::path root;
  PackServer server;
  // Starts from the shipped pins, so packs a test does not stand in for keep their real sizes,
  // digests and sources.
  ModelPackPins pins = shipped_model_pack_pins();
  std::map<std::string, std::string> served;
  std::shared_ptr<VerifiedModelFiles> verified = std::make_shared<VerifiedModelFiles>();
  DownloadSettings settings;
  // Install calls read this signal and do not reset it, so a test that sets it has to clear it
  // before it expects an install to run again.
  PauseSignal pause{false};
};

// The two files of the pets pack in catalogue order: the first content passed to stand_in becomes
// the detector and the second the identity model. The detector is fetched first, which is why
// tests read its request at index 0.
constexpr std::string_view kDetector = "models/pet-recognition-v1/detection/model.onnx";
constexpr std::string_view kIdentity = "models/pet-recognition-v1/recognition/model.onnx";

TEST_F(Installer, FreshInstallPublishesVerifiedFilesAndASecondInstallSendsNothing) {
  stand_in(ModelPack::Pets, {bytes_of(200'000, 'a'), bytes_of(70'000, 'b')});
  std::vector<std::uint64_t> progress;
  auto status = install_pack(manager(), pause, ModelPack::Pets,
                             [&](const ModelArtifact& file, std::uint64_t bytes) {
                               // The callback runs for both files and counts bytes per file, so
                               // mixing them would break the check that the numbers never fall.
                               if (file.relative_path == kDetector) progress.push_back(bytes);
                             });
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->installed);
  EXPECT_EQ(read_file(target(kDetector)), served[std::string(kDetector)]);
  EXPECT_EQ(read_file(target(kIdentity)), served[std::string(kIdentity)]);
  EXPECT_FALSE(fs::exists(partial_download_path(target(kDetector))));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_FALSE(requests[0].range.has_value());  // a fresh download asks for no range
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 200'000U);
  // Equal neighbours pass this check, so reporting the same count twice is allowed and going
  // backwards is not.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

  server.clear_requests();
  auto again = install(ModelPack::Pets);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->installed);
  // Files already in place are judged from disk alone, without asking the server even for their
  // headers.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Installer, PartialDownloadResumesWithAnOpenRange) {
  stand_in(ModelPack::Pets, {bytes_of(50'000, 'c'), bytes_of(3'000, 'd')});
  const std::string& full = served[std::string(kDetector)];
  // The partial has to be a true beginning of the file, because the digest is checked over the old
  // and the new bytes together.
  write_file(partial_download_path(target(kDetector)), full.substr(0, 1000));
  auto status = install(ModelPack::Pets);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->installed);
  EXPECT_EQ(read_file(target(kDetector)), full);
  ASSERT_GE(server.requests().size(), 1U);
  // 1000 bytes on disk cover offsets 0 to 999, so the request continues at 1000 and leaves the end
  // open.
  EXPECT_EQ(server.requests()[0].range, "bytes=1000-");
}

// The status must fit the request: 206 after a range and 200 without one. Any other pairing is
// refused before the body touches the disk, and all three cases share one wording that differs
// only in the status.
TEST_F(Installer, WrongAnswerToARangeOrToAFreshRequestIsRefusedAndThePartialKept) {
  stand_in(ModelPack::Pets, {bytes_of(50'000, 'e'), bytes_of(3'000, 'f')});
  const std::string& full = served[std::string(kDetector)];
  const fs::path partial = partial_download_path(target(kDetector));
  write_file(partial, full.substr(0, 1000));
  ServedFile ignoring{full};
  // The server sends the whole file with status 200. Appending that to the 1000 bytes already held
  // would give a file 1000 bytes too long with a repeated beginning.
  ignoring.honour_range = false;
  server.serve("/" + std::string(kDetector), ignoring);
  auto resumed = install(ModelPack::Pets);
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().message(), "curation provider failed: model server rejected resume with HTTP 200 OK");
  EXPECT_EQ(read_file(partial), full.substr(0, 1000));

  // Without a partial the next request carries no range, which is the condition for the opposite
  // mismatch.
  fs::remove(partial);
  ServedFile forcing{full};
  forcing.force_partial = true;
  server.serve("/" + std::string(kDetector), forcing);
  auto fresh = install(ModelPack::Pets);
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().message(),
            "curation provider failed: model server rejected resume with HTTP 206 Partial Content");
  EXPECT_FALSE(fs::exists(partial));

  ServedFile missing{full};
  missing.status = 404;
  server.serve("/" + std::string(kDetector), missing);
  auto gone = install(ModelPack::Pets);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "curation provider failed: model server rejected resume with HTTP 404 Not Found");
}

// The server stops after 40,000 of 100,000 bytes. What arrived is kept under the partial name and
// never under the final one, so the next install asks for the remaining 60,000 only.
TEST_F(Installer, BodyEndingEarlyLeavesAPartialThatTheNextInstallResumes) {
  stand_in(ModelPack::Pets, {bytes_of(100'000, 'g'), bytes_of(3'000, 'h')});
  const std::string& full = served[std::string(kDetector)];
  ServedFile cut{full};
  cut.cut_at = 40'000;
  server.serve("/" + std::string(kDetector), cut);
  auto first = install(ModelPack::Pets);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), MlErrorKind::Provider);
  // The "model download failed" wording belongs to a request that gets no answer at all. A body
  // that breaks off after a good status reports differently, so the two can be told apart.
  EXPECT_FALSE(first.error().message().starts_with("curation provider failed: model download failed"))
      << "a body error carries the client's own text: " << first.error().message();
  const fs::path partial = partial_download_path(target(kDetector));
  EXPECT_EQ(fs::file_size(partial), 40'000U);
  EXPECT_FALSE(fs::exists(target(kDetector)));

  server.serve("/" + std::string(kDetector), ServedFile{full});
  server.clear_requests();
  auto second = install(ModelPack::Pets);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(server.requests()[0].range, "bytes=40000-");
  EXPECT_EQ(read_file(target(kDetector)), full);
}

TEST_F(Installer, WrongDigestAndOversizedBodiesFailAndAreSetAsideNextTime) {
  stand_in(ModelPack::Pets, {bytes_of(30'000, 'i'), bytes_of(3'000, 'j')});
  const std::string good = served[std::string(kDetector)];
  std::string wrong = good;
  // Flips one bit and keeps the length, so the size check passes and only the digest can reject
  // the file.
  wrong[12'345] ^= 1;
  server.serve("/" + std::string(kDetector), ServedFile{wrong});
  auto failed = install(ModelPack::Pets);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "curation provider failed: model size or SHA-256 verification failed");
  const fs::path partial = partial_download_path(target(kDetector));
  EXPECT_EQ(read_file(partial), wrong);  // left in place
  EXPECT_FALSE(fs::exists(target(kDetector)));

  // The full-length partial with the wrong digest is set aside; the file starts over.
  server.serve("/" + std::string(kDetector), ServedFile{good});
  server.clear_requests();
  auto fixed = install(ModelPack::Pets);
  ASSERT_TRUE(fixed) << fixed.error().message();
  // A partial that is already full length leaves nothing to resume, so after it has been moved
  // away the request has to cover the whole file.
  EXPECT_FALSE(server.requests()[0].range.has_value());
  // The rejected bytes are renamed, not deleted: the partial's own name gains ".corrupt." and a
  // further tail.
  const auto set_aside = siblings_starting(partial, ".corrupt.");
  ASSERT_EQ(set_aside.size(), 1U);
  EXPECT_EQ(read_file(set_aside[0]), wrong);

  // Removing only the identity file limits the next install to one download, as the detector is
  // already valid.
  fs::remove(target(kIdentity));
  // The body has 73,000 bytes against a pinned size of 3,000, so the limit is passed long before
  // the server is done.
  server.serve("/" + std::string(kIdentity), ServedFile{served[std::string(kIdentity)] + std::string(70'000, 'x')});
  auto oversized = install(ModelPack::Pets);
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error().message(), "curation provider failed: model download exceeded expected size");
  // Stopped at the first piece that made it too long, well before the whole body.
  EXPECT_LT(fs::file_size(partial_download_path(target(kIdentity))), 3'000U + 70'000U);
}

// Covers what is decided from disk alone: a complete partial is published, a wrong target is set
// aside, and an overlong partial is discarded for a new download.
TEST_F(Installer, CompletePartialsAndPresentTargetsAreJudgedBeforeAnyRequest) {
  stand_in(ModelPack::Pets, {bytes_of(20'000, 'k'), bytes_of(4'000, 'l')});
  // A partial as long as the file with the right digest is published without a request.
  write_file(partial_download_path(target(kDetector)), served[std::string(kDetector)]);
  // A present target of the right length but other bytes is set aside; the older partial is resumed.
  std::string other = served[std::string(kIdentity)];
  // The altered target keeps its length of 4,000 bytes, so comparing sizes would take it for
  // installed.
  other[0] ^= 1;
  write_file(target(kIdentity), other);
  write_file(partial_download_path(target(kIdentity)), served[std::string(kIdentity)].substr(0, 1500));
  auto status = install(ModelPack::Pets);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->installed);
  const auto requests = server.requests();
  // The single request proves both halves: the detector was published from its partial, and the
  // identity model was fetched from offset 1500, not from the start.
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].path, "/" + std::string(kIdentity));
  EXPECT_EQ(requests[0].range, "bytes=1500-");
  const auto set_aside = siblings_starting(target(kIdentity), ".corrupt.");
  ASSERT_EQ(set_aside.size(), 1U);
  EXPECT_EQ(read_file(set_aside[0]), other);

  // A partial longer than the file is set aside and the file fetched whole.
  fs::remove(target(kDetector));
  // Makes the partial 20,005 bytes long for a file of 20,000. Resuming from there would ask for a
  // range past the end.
  write_file(partial_download_path(target(kDetector)), served[std::string(kDetector)] + "extra");
  server.clear_requests();
  ASSERT_TRUE(install(ModelPack::Pets));
  EXPECT_FALSE(server.requests()[0].range.has_value());
  EXPECT_EQ(siblings_starting(partial_download_path(target(kDetector)), ".corrupt.").size(), 1U);
}

// The server sends 64,000 bytes and then goes silent, so the pause has to take effect while the
// installer is waiting for data, not between two pieces.
TEST_F(Installer, PauseDuringAStalledBodyKeepsWhatArrivedAndTheNextInstallResumes) {
  stand_in(ModelPack::Pets, {bytes_of(120'000, 'm'), bytes_of(3'000, 'n')});
  const std::string& full = served[std::string(kDetector)];
  ServedFile stalling{full};
  stalling.stall_at = 64'000;
  server.serve("/" + std::string(kDetector), stalling);
  const fs::path partial = partial_download_path(target(kDetector));
  std::thread pauser([&] {
    // The deadline lets the thread end even if the expected bytes never arrive, so a failing test
    // does not hang in join.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto written = [&] {
      std::error_code error;
      // The partial may not exist yet when polling starts. The overload with an error code reports
      // that without throwing, and the lambda turns it into size 0.
      const auto size = fs::file_size(partial, error);
      return error ? 0 : size;
    };
    while (written() < 64'000 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Set only once all 64,000 bytes are on disk, which makes the exact size check further down
    // reliable.
    pause = true;
  });
  auto paused = install(ModelPack::Pets);
  // Joins before the first fatal assertion: an early return would destroy a thread that is still
  // joinable and terminate the whole test program.
  pauser.join();
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().kind(), MlErrorKind::ResourceCancelled);
  EXPECT_EQ(fs::file_size(partial), 64'000U);

  // Paused before the first file: nothing is asked.
  server.clear_requests();
  EXPECT_EQ(install(ModelPack::Pets).error().kind(), MlErrorKind::ResourceCancelled);
  EXPECT_TRUE(server.requests().empty());

  // The signal has stayed set since the first pause, which is what stopped the second install;
  // from here on downloads may run again.
  pause = false;
  server.serve("/" + std::string(kDetector), ServedFile{full});
  auto resumed = install(ModelPack::Pets);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(server.requests()[0].range, "bytes=64000-");
  EXPECT_EQ(read_file(target(kDetector)), full);
}

TEST_F(Installer, StalledServerAndUnreachableServerFailWithTheClientsText) {
  stand_in(ModelPack::Pets, {bytes_of(50'000, 'o'), bytes_of(3'000, 'p')});
  ServedFile stalling{served[std::string(kDetector)]};
  // One byte is enough to get past the status line and into the body, so the timeout hits a
  // started download. That byte is kept like any other partial.
  stalling.stall_at = 1;  // a little arrives, then nothing
  server.serve("/" + std::string(kDetector), stalling);
  // Shortens the wait for this test only; the manager built by the next install takes the value
  // over.
  settings.stall_timeout = std::chrono::seconds(1);
  auto stalled = install(ModelPack::Pets);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind(), MlErrorKind::Provider);
  EXPECT_EQ(fs::file_size(partial_download_path(target(kDetector))), 1U);

  // A port nothing listens on: the request itself fails.
  for (ModelArtifact& artifact : pins.artifacts) {
    // Changes only the source of the detector, while its size and digest stay pinned as before.
    if (artifact.relative_path == kDetector) artifact.source_url = "http://127.0.0.1:1/nothing";
  }
  auto unreachable = install(ModelPack::Pets);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message().starts_with("curation provider failed: model download failed: "))
      << unreachable.error().message();
}

// Makes the archive in a scratch file and returns its bytes, because the server needs the content
// and not a path. An existing scratch file is truncated, so one name can serve several bundles in
// turn.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries, const fs::path& scratch) {
  int error = 0;
  zip_t* archive = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const auto& [name, bytes] : entries) {
    if (name.ends_with("/")) {
      zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  }
  // Writes the archive out and reads the entry buffers while doing so, so it must come before the
  // file is read back.
  zip_close(archive);
  return read_file(scratch);
}

// Two layers of pins are at work: the artifact's own pin covers the downloaded bundle, and two
// separate digests cover the models inside it.
TEST_F(Installer, SamBundleIsExtractedAndItsConfigAndModelsChecked) {
  const std::string config = R"({"id":"mask-object-sam21-tiny","task":"mask","arch":"sam2","backend":"onnx"})";
  const std::string encoder = bytes_of(5'000, 'q');
  const std::string decoder = bytes_of(6'000, 'r');
  const std::string bundle = zip_of({{"mask-object-sam21-tiny/", ""},
                                     {"mask-object-sam21-tiny/config.json", config},
                                     {"mask-object-sam21-tiny/encoder.onnx", encoder},
                                     {"mask-object-sam21-tiny/decoder.onnx", decoder}},
                                    root / "sam.zip");
  // Taken from the unpacked models, not from the bundle, and set before install because the
  // catalogue is built from the pins at that moment.
  pins.sam_encoder_sha256 = platform::sha256_hex(encoder);
  pins.sam_decoder_sha256 = platform::sha256_hex(decoder);
  stand_in(ModelPack::Segmentation, {bundle});
  auto status = install(ModelPack::Segmentation);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->installed);
  EXPECT_EQ(read_file(target("models/mask-object-sam21-tiny/encoder.onnx")), encoder);
  EXPECT_TRUE(fs::exists(target("models/mask-object-sam21-tiny.dtmodel")));  // the bundle stays

  // Bundle, download pin and files on disk are all unchanged, so this failure shows that the
  // models inside are checked again on a repeated install.
  pins.sam_decoder_sha256 = platform::sha256_hex("another decoder");
  auto mismatch = install(ModelPack::Segmentation);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "curation provider failed: SAM decoder.onnx digest does not match the pinned profile");
}

TEST_F(Installer, BundleEntriesOutsideTheirFolderFailTheExtraction) {
  struct Case {
    std::string entry;
    std::string failure;
  };
  const Case cases[] = {
      {"upscale-realplksr/../model_x2.onnx", "RealPLKSR bundle contains an unsafe or unsupported file"},
      {"upscale-realplksr/run.sh", "RealPLKSR bundle contains an unsafe or unsupported file"},
      {"elsewhere/model_x2.onnx", "RealPLKSR bundle path has an unexpected prefix"},
  };
  // Each bundle starts with a good entry, so the extraction is already under way when the second
  // one is refused. The failure text comes through exactly as the unpacker words it, without the
  // provider prefix other install errors carry.
  for (const Case& c : cases) {
    // Removes the previous case's bundle and models, so each case downloads and unpacks its own.
    fs::remove_all(root / "models");
    const std::string bundle = zip_of({{"upscale-realplksr/model_x4.onnx", "x4"}, {c.entry, "x"}}, root / "b.zip");
    stand_in(ModelPack::Restoration, {bundle});
    auto status = install(ModelPack::Restoration);
    ASSERT_FALSE(status) << c.entry;
    EXPECT_EQ(status.error().message(), c.failure) << c.entry;
    // This is where "upscale-realplksr/../model_x2.onnx" would end up if the parent step were
    // followed.
    EXPECT_FALSE(fs::exists(root / "models" / "model_x2.onnx"));
  }
  fs::remove_all(root / "models");
  // A well-formed bundle that holds only one of the two upscalers: unpacking succeeds, and the
  // check afterwards notices the absent one.
  stand_in(ModelPack::Restoration, {zip_of({{"upscale-realplksr/model_x2.onnx", "x2"}}, root / "c.zip")});
  auto incomplete = install(ModelPack::Restoration);
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().message(), "curation provider failed: RealPLKSR model_x4.onnx is missing after extraction");
}

// No DirectML runtime is placed under the root, so the pack installs for the CPU only. The
// downloaded model can therefore be plain filler that would not parse as a graph.
TEST_F(Installer, GenerationPackGetsItsNoticesAndAManifestWithoutDirectMl) {
  stand_in(ModelPack::Generation, {bytes_of(9'000, 's')});
  const fs::path folder = target("models/generation/ambrisa-inpaint-v1");
  // A graph left over from an earlier state must not outlive an install that cannot vouch for it.
  write_file(folder / "model_directml.onnx", "stale graph");
  auto status = install(ModelPack::Generation);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->installed);
  EXPECT_FALSE(fs::exists(folder / "model_directml.onnx"));
  const std::string license = read_file(folder / "LICENSE");
  EXPECT_EQ(license.size(), 11'358U);
  EXPECT_TRUE(license.starts_with("\n"));
  const std::string notice = read_file(folder / "NOTICE.md");
  EXPECT_TRUE(notice.starts_with("# LaMa ONNX model attribution\n"));
  // Index 12 is the generation model's place in the catalogue. Its digest was rewritten by
  // stand_in, so finding it in the notice shows that the text is filled in from the pins.
  EXPECT_NE(notice.find("`" + pins.artifacts[12].sha256 + "`"), std::string::npos);
  const std::string text = read_file(folder / "manifest.json");
  EXPECT_FALSE(text.ends_with("\n"));
  // Compares raw text, because parsing would lose the two-space indentation and the placement of
  // line breaks.
  EXPECT_TRUE(text.starts_with("{\n  \"backend\": \"onnx\",\n  \"capabilities\": [\n    \"inpaint\",\n"));
  // The ordered variant keeps keys as they stand in the file. The default one sorts them, so the
  // order check below would pass for any order.
  const auto manifest = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : manifest.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"backend", "capabilities", "directmlModel", "directmlModelSha256",
                                            "directmlReason", "directmlTransformVersion", "id", "license",
                                            "licenseUrl", "model", "modelSha256", "sourceUrl", "version"}));
  EXPECT_TRUE(manifest["directmlModel"].is_null());
  EXPECT_EQ(manifest["directmlReason"], "DirectML graph preparation failed; CPU processing remains available");
  EXPECT_EQ(manifest["modelSha256"], pins.artifacts[12].sha256);
  // The temporary name must be gone once the manifest stands under its final one.
  EXPECT_FALSE(fs::exists(folder / "manifest.json.tmp"));
}

// The path exists but is no regular file, so the scan falls through to the partial and reports its
// 10 bytes. The status is read without any install, so nothing is downloaded or moved.
TEST_F(Installer, StatusScanTakesADirectoryAtTheTargetForNoFile) {
  stand_in(ModelPack::Pets, {bytes_of(2'000, 't'), bytes_of(1'000, 'u')});
  fs::create_directories(target(kDetector));
  write_file(partial_download_path(target(kDetector)), "0123456789");
  auto status = model_pack_status(*manager().catalogue, root, ModelPack::Pets, *verified);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->artifacts[0].state, ModelArtifactState::Partial);
  EXPECT_EQ(status->artifacts[0].downloaded_bytes, 10U);
  EXPECT_EQ(status->artifacts[1].state, ModelArtifactState::Missing);
}

// Goes through the conditions one by one: the graph lies on disk from the start, yet it counts
// only once the manifest names it, and it stops counting when its bytes change.
TEST_F(Installer, DirectMlGraphCountsOnlyWhenNamedPresentAndPinned) {
  const std::string graph = "directml graph bytes";
  pins.lama_directml_sha256 = platform::sha256_hex(graph);
  const fs::path folder = target("models/generation/ambrisa-inpaint-v1");
  // Reuses the same record of verified files each time, so the last check also shows that an
  // earlier good result is not carried over to changed content.
  const auto verified_now = [&] { return lama_directml_graph_verified(*manager().catalogue, root, *verified); };
  write_file(folder / "model_directml.onnx", graph);
  EXPECT_FALSE(verified_now());  // no manifest
  write_file(folder / "manifest.json", R"({"directmlModel":null})");
  EXPECT_FALSE(verified_now());
  write_file(folder / "manifest.json", R"({"directmlModel":"model_directml.onnx"})");
  EXPECT_TRUE(verified_now());
  // The replacement is 20 bytes long like the original, so its size gives nothing away and the
  // digest has to decide.
  write_file(folder / "model_directml.onnx", "other graph bytes!!!");
  EXPECT_FALSE(verified_now());
}

// A stand-in model's bytes and the bytes `rewrite` makes of them.
std::pair<std::string, std::string> standin_and_rewrite(const fs::path& folder, std::string_view script,
                                                        const std::function<bool(OnnxMessage&)>& rewrite) {
  // Returns the original bytes first and the rewritten ones second. Tests serve the first as the
  // download and pin the digest of the second, so the installer has to arrive at exactly the same
  // bytes by its own run of the rewrite.
  auto made = testing::make_standin_model(script, folder / "standin.onnx");
  EXPECT_TRUE(made) << made.error();
  std::string source = read_file(folder / "standin.onnx");
  // Leaves the root clean, so the only models found there later are those the installer put in
  // place.
  fs::remove(folder / "standin.onnx");
  auto model = parse_onnx_model(source);
  // The rewrite changes the parsed model in place, so the encoding below yields the new graph
  // while the source string keeps the original.
  EXPECT_TRUE(model && rewrite(*model));
  return {source, model ? *encode_onnx_model(*model) : std::string()};
}

// Three installs over one folder: the runtime is present and the pin right, then the pin is wrong,
// then the runtime is gone. The pack counts as installed each time, because the DirectML graph is
// an extra beside the CPU model.
TEST_F(Installer, GenerationPackPreparesTheDirectMlGraphOnlyWithTheDirectMlRuntime) {
  const auto [lama, adapted] = standin_and_rewrite(
      root, "lama_fourier_standin.py", [](OnnxMessage& m) { return adapt_lama_graph_for_directml(m).has_value(); });
  stand_in(ModelPack::Generation, {lama});
  pins.lama_directml_sha256 = platform::sha256_hex(adapted);
  const fs::path folder = target("models/generation/ambrisa-inpaint-v1");
  // Plain text is enough here, since the file only has to be present for the graph to be prepared.
  write_file(root / "onnxruntime-directml" / "onnxruntime.dll", "DirectML build stand-in");

  auto status = install(ModelPack::Generation);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->installed);
  EXPECT_EQ(read_file(folder / "model_directml.onnx"), adapted);
  auto manifest = nlohmann::json::parse(read_file(folder / "manifest.json"));
  EXPECT_EQ(manifest["directmlModel"], "model_directml.onnx");
  EXPECT_EQ(manifest["directmlModelSha256"], pins.lama_directml_sha256);
  EXPECT_EQ(manifest["directmlTransformVersion"], "rank5-matmul-flatten-v1");
  EXPECT_TRUE(manifest["directmlReason"].is_null());
  EXPECT_TRUE(lama_directml_graph_verified(*manager().catalogue, root, *verified));

  // A copy that no longer matches its pin is refused, removed, and the pack
  // stays installed for the CPU.
  pins.lama_directml_sha256 = std::string(64, 'c');
  ::testing::internal::CaptureStderr();
  auto refused = install(ModelPack::Generation);
  // Ends the capture before the first assertion, so the later messages of this test are not
  // swallowed. The comparison covers the entire output, so a second or different line would fail
  // it.
  const std::string lines = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_TRUE(refused->installed);
  EXPECT_EQ(lines, "LaMa DirectML graph unavailable; CPU model remains installed: existing LaMa DirectML model has "
                   "unexpected SHA-256 " + platform::sha256_hex(adapted) + "\n");
  // The refused file is removed and not rebuilt in the same run; the manifest is rewritten to
  // match, with the reason filled in and the other DirectML fields null.
  EXPECT_FALSE(fs::exists(folder / "model_directml.onnx"));
  manifest = nlohmann::json::parse(read_file(folder / "manifest.json"));
  EXPECT_TRUE(manifest["directmlModel"].is_null());
  EXPECT_TRUE(manifest["directmlModelSha256"].is_null());
  EXPECT_TRUE(manifest["directmlTransformVersion"].is_null());
  EXPECT_EQ(manifest["directmlReason"], "DirectML graph preparation failed; CPU processing remains available");

  // Without the DirectML runtime nothing is prepared, whatever the pins say.
  pins.lama_directml_sha256 = platform::sha256_hex(adapted);
  // With the right pin restored just above, the absent runtime is the only reason left for not
  // preparing the graph.
  fs::remove_all(root / "onnxruntime-directml");
  ::testing::internal::CaptureStderr();
  auto cpu_only = install(ModelPack::Generation);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "LaMa DirectML graph unavailable; CPU model remains installed: DirectML ONNX Runtime is not installed\n");
  ASSERT_TRUE(cpu_only) << cpu_only.error().message();
  // The run before had already removed the graph, so this shows that it was not built again.
  EXPECT_FALSE(fs::exists(folder / "model_directml.onnx"));
}

// The deterministic encoder is never downloaded: it is derived from the third file of the pack,
// which is why that one must be a real graph while the other models can be filler and the text
// files a few characters.
TEST_F(Installer, PromptGenerationPackDerivesItsDeterministicVaeAndWritesItsManifest) {
  const auto [vae, deterministic] = standin_and_rewrite(
      root, "vae_encoder_standin.py", [](OnnxMessage& m) { return make_vae_encoder_deterministic(m).has_value(); });
  stand_in(ModelPack::PromptGeneration, {bytes_of(3'000, 'a'), bytes_of(2'000, 'b'), vae, bytes_of(1'000, 'd'),
                                         "{}", "#version: 0.2\n", "{}", "{}"});
  // Has the length of a SHA-256 digest but fits no file here, so the first install gets through
  // every download and fails only on the derived graph.
  pins.sd15_deterministic_vae_sha256 = std::string(64, 'e');
  auto unpinned = install(ModelPack::PromptGeneration);
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(unpinned.error().message(),
            "curation provider failed: deterministic SD 1.5 VAE graph does not match the pinned transformation");
  const fs::path folder = target("models/generation/ambrisa-sd15-inpaint-v1");
  // After the failure neither the manifest nor the mismatching graph is left behind, so the folder
  // does not look like a finished pack.
  EXPECT_FALSE(fs::exists(folder / "manifest.json"));
  EXPECT_FALSE(fs::exists(folder / "vae_encoder" / "model_ambrisa_deterministic.onnx"));

  // Only the pin changes between the two installs; the downloads of the first one are still in
  // place.
  pins.sd15_deterministic_vae_sha256 = platform::sha256_hex(deterministic);
  auto status = install(ModelPack::PromptGeneration);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->installed);
  EXPECT_EQ(read_file(folder / "vae_encoder" / "model_ambrisa_deterministic.onnx"), deterministic);
  const std::string text = read_file(folder / "manifest.json");
  EXPECT_FALSE(text.ends_with("\n"));
  const auto manifest = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : manifest.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"assets", "backend", "capabilities", "deterministicVaeTransform", "id",
                                            "license", "model", "modelSha256", "modelSources", "version"}));
  EXPECT_EQ(manifest["id"], "ambrisa-sd15-inpaint-v1");
  EXPECT_EQ(manifest["model"], "unet/model.onnx");
  // The first content passed to stand_in is the main model, and bytes_of gives the same bytes
  // again for the same size and seed.
  EXPECT_EQ(manifest["modelSha256"], platform::sha256_hex(bytes_of(3'000, 'a')));
  EXPECT_EQ(manifest["capabilities"], nlohmann::ordered_json::array({"inpaint", "replace"}));
  EXPECT_EQ(manifest["deterministicVaeTransform"], "RandomNormalLike-to-Identity-v1");
  EXPECT_EQ(manifest["license"], "CreativeML Open RAIL-M");
  std::vector<std::string> assets;
  for (const auto& asset : manifest["assets"]) {
    assets.push_back(asset["path"].get<std::string>());
    // The order of keys inside an asset matters too, and the ordered parser makes the first key in
    // the file the first one here.
    EXPECT_EQ(asset.begin().key(), "path");
  }
  // The main model is named by its own fields and so does not appear here. The derived encoder
  // follows directly after its source, which gives the original index 1 and the derived one index
  // 2 in the digest checks below.
  EXPECT_EQ(assets, (std::vector<std::string>{"text_encoder/model.onnx", "vae_encoder/model.onnx",
                                              "vae_encoder/model_ambrisa_deterministic.onnx", "vae_decoder/model.onnx",
                                              "tokenizer/vocab.json", "tokenizer/merges.txt",
                                              "tokenizer/tokenizer_config.json", "scheduler/scheduler_config.json"}));
  EXPECT_EQ(manifest["assets"][2]["sha256"], pins.sd15_deterministic_vae_sha256);
  EXPECT_EQ(manifest["assets"][1]["sha256"], platform::sha256_hex(vae));
  // Stops the test if an entry is absent, because indexing a constant JSON array past its end is
  // undefined.
  ASSERT_EQ(manifest["modelSources"].size(), 2U);
  EXPECT_EQ(manifest["modelSources"][0]["revision"], pins.sd15_base_revision);
  EXPECT_EQ(manifest["modelSources"][1]["repository"], pins.sd15_unet_repository);
}

}  // namespace
}  // namespace ambrisa::ml
