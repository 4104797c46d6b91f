// The remote worker's configuration, model file detection and its private
// preview folder.
#include "ambrisa/tessit/remote/http_client.hpp"
#include "ambrisa/tessit/remote/remote_config.hpp"
#include "ambrisa/tessit/remote/remote_worker.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace {

using namespace ambrisa::tessit;
using namespace ambrisa::tessit::remote;

const std::string kToken(40, 't');

std::map<std::string, std::string> good_env() {
  return {{"AMBRISA_REMOTE_API_URL", "http://127.0.0.1:8080///"},
          {"TESSIT_TOKEN", kToken},
          {"TESSIT_ID", "6A1F4F0E2B5C4F638D2A6F0C1B7E9A11"},
          {"TESSIT_NAME", ""},
          {"AMBRISA_RUNTIME_ROOT", "/opt/runtime"}};
}

EnvReader reader(const std::map<std::string, std::string>& values) {
  return [values](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(RemoteConfig, ReadsTheEnvironment) {
  auto config = read_remote_config(reader(good_env()));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->api_url, "http://127.0.0.1:8080");
  EXPECT_EQ(config->worker_id.to_string(), "6a1f4f0e-2b5c-4f63-8d2a-6f0c1b7e9a11");
  EXPECT_EQ(config->lease_seconds, 60);
}

TEST(RemoteConfig, Refusals) {
  struct Case {
    std::string variable;
    std::optional<std::string> value;  // none: unset
    std::string message;               // empty: accepted
  };
  const std::string https_only = "AMBRISA_REMOTE_API_URL must use HTTPS outside loopback";
  const std::vector<Case> cases = {
      {"AMBRISA_REMOTE_API_URL", std::nullopt, "AMBRISA_REMOTE_API_URL is required"},
      {"AMBRISA_REMOTE_API_URL", "https://server.example/", ""},
      {"AMBRISA_REMOTE_API_URL", "http://localhost:9000", ""},
      {"AMBRISA_REMOTE_API_URL", "http://127.0.0.1", https_only},
      {"AMBRISA_REMOTE_API_URL", "http://localhost", https_only},
      {"AMBRISA_REMOTE_API_URL", "HTTPS://server.example", https_only},
      {"AMBRISA_REMOTE_API_URL", "http://server.example:80", https_only},
      {"AMBRISA_REMOTE_API_URL", "http://localhost:80@server.example", https_only},
      {"AMBRISA_REMOTE_API_URL", "http://127.0.0.1:1.evil.example", https_only},
      {"AMBRISA_REMOTE_API_URL", "https://user:secret@server.example", https_only},
      {"AMBRISA_REMOTE_API_URL", "https://", https_only},
      {"AMBRISA_REMOTE_API_URL", "https://server.example/\nx", https_only},
      {"TESSIT_TOKEN", std::nullopt, "TESSIT_TOKEN is required"},
      {"TESSIT_TOKEN", std::string(31, 't'), "TESSIT_TOKEN must contain at least 32 characters"},
      {"TESSIT_TOKEN", kToken + "\r\nX-Other: 1", "TESSIT_TOKEN must not contain a line break"},
      {"TESSIT_ID", "worker-1", "TESSIT_ID is invalid: "},
      {"TESSIT_NAME", std::nullopt, "TESSIT_NAME is required"},
      {"AMBRISA_RUNTIME_ROOT", "runtime", "AMBRISA_RUNTIME_ROOT must be absolute"},
      {"TESSIT_LEASE_SECONDS", "+300", ""},
      {"TESSIT_LEASE_SECONDS", "14", "TESSIT_LEASE_SECONDS must be 15..=300"},
      {"TESSIT_LEASE_SECONDS", "301", "TESSIT_LEASE_SECONDS must be 15..=300"},
      {"TESSIT_LEASE_SECONDS", " 60", "TESSIT_LEASE_SECONDS must be 15..=300"},
      {"TESSIT_LEASE_SECONDS", "70000", "TESSIT_LEASE_SECONDS must be 15..=300"},
  };
  for (const Case& c : cases) {
    auto env = good_env();
    if (c.value) env[c.variable] = *c.value;
    else env.erase(c.variable);
    auto config = read_remote_config(reader(env));
    if (c.message.empty()) {
      EXPECT_TRUE(config) << c.variable << "=" << c.value.value_or("<unset>");
      continue;
    }
    ASSERT_FALSE(config) << c.variable << "=" << c.value.value_or("<unset>");
    EXPECT_EQ(config.error().kind, WorkerError::Kind::RemoteConfiguration);
    EXPECT_TRUE(config.error().detail.starts_with(c.message)) << config.error().detail;
    EXPECT_EQ(config.error().detail.find(kToken), std::string::npos) << "the token is never shown";
  }
}

class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("tessit-remote-" + std::to_string(::getpid()) + "-" +
                                                              std::to_string(counter_++))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

void touch(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

TEST(RemoteCapabilities, ModelFileSets) {
  const std::vector<std::string> analysis = {
      "mediapipe/libmediapipe.so", "models/siglip2-base-224/text_model_quantized.onnx",
      "models/siglip2-base-224/vision_model_quantized.onnx", "models/siglip2-base-224/tokenizer.json",
      "models/siglip2-base-224.json", "models/face_landmarker.task", "models/face-identity/buffalo-l/w600k_r50.onnx",
      "onnxruntime/libonnxruntime.so.1"};
  const std::vector<std::string> pet = {"onnxruntime/libonnxruntime.so.1", "models/pet-recognition-v1/detection/model.onnx",
                                        "models/pet-recognition-v1/recognition/model.onnx",
                                        "models/pet-recognition-v1.json"};
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string as_directory;  // one file made a directory instead
    std::vector<std::string> capabilities;
  };
  const std::vector<std::string> analysis_words = {"visual_embedding", "zevir_quality", "face_curation",
                                                   "face_identity_embedding", "semantic_embedding"};
  std::vector<std::string> both_words = analysis_words;
  both_words.insert(both_words.end(), {"pet_detection", "pet_identity_embedding"});
  const std::vector<Case> cases = {
      {"nothing", {}, "", {}},
      {"pet set only", pet, "", {"pet_detection", "pet_identity_embedding"}},
      {"analysis set without vips", analysis, "", analysis_words},
      {"analysis set with a directory", analysis, "models/face_landmarker.task", {}},
      {"both", [&] { auto all = analysis; all.insert(all.end(), pet.begin(), pet.end()); return all; }(), "", both_words},
  };
  for (const Case& c : cases) {
    TempDir root;
    for (const auto& file : c.files) {
      if (file == c.as_directory) std::filesystem::create_directories(root.path() / file);
      else touch(root.path() / file);
    }
    const auto found = detect_remote_capabilities(root.path());
    EXPECT_EQ(found.capabilities, c.capabilities) << c.name;
    EXPECT_EQ(found.model_profile_ids.size(), c.capabilities.size()) << c.name;
  }
}

TEST(RemoteCapabilities, AnnouncedOnlyForTheRuntimesBroughtUp) {
  RemoteCapabilities both;
  both.analysis_files = true;
  both.pet_files = true;
  struct Case {
    RuntimeOffer offer;
    std::vector<std::string> capabilities;
    std::vector<std::string> profiles;
  };
  const std::vector<Case> cases = {
      {{}, {}, {}},
      {{.semantic = true}, {"semantic_embedding"}, {kSemanticProfileId}},
      {{.pet = true},
       {"pet_detection", "pet_identity_embedding"},
       {"520c94c6-18cb-43a7-9f27-d0102dd863ba", "ff786f3a-a088-4418-a899-a82f063a092c"}},
      {{.semantic = true, .curation = true, .pet = false},
       {"visual_embedding", "zevir_quality", "face_curation", "face_identity_embedding", "semantic_embedding"},
       {"d2e6dfb5-2c73-4d1c-a8de-4f9e8a5c6b72", "13000ff7-e66b-441f-ab49-b66375df7ebe",
        "8e63731c-25b2-42cd-9fb9-c623fa540191", "e844e780-8079-46b1-999d-2e3a27078a50", kSemanticProfileId}},
  };
  for (const Case& c : cases) {
    const auto announced = announced_capabilities(both, c.offer);
    EXPECT_EQ(announced.capabilities, c.capabilities);
    EXPECT_EQ(announced.model_profile_ids, c.profiles);
  }
  // An offer names no runtime whose files are absent.
  EXPECT_TRUE(announced_capabilities(RemoteCapabilities{}, {true, true, true}).capabilities.empty());
}

TEST(RemotePreviewFolder, PrivateAndWithoutLinks) {
  TempDir temp;
  auto folder = private_preview_folder(temp.path());
  ASSERT_TRUE(folder) << folder.error().message();
  struct stat info {};
  ASSERT_EQ(::lstat(folder->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  const auto target = temp.path() / "elsewhere";
  touch(target);
  std::filesystem::create_symlink(target, *folder / "remote-semantic-x.jpg");
  EXPECT_FALSE(write_preview_file(*folder / "remote-semantic-x.jpg", "bytes")) << "a planted link is not followed";
  std::ifstream kept(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "x");
  EXPECT_TRUE(write_preview_file(*folder / "remote-semantic-y.jpg", "bytes"));

  TempDir linked;
  std::filesystem::create_directory_symlink(temp.path(), linked.path() / "ambrisa-worker");
  EXPECT_FALSE(private_preview_folder(linked.path())) << "a link in place of the folder is refused";
}

TEST(RemoteHttp, StatusTexts) {
  EXPECT_EQ(http_status_text(409), "409 Conflict");
  EXPECT_EQ(http_status_text(200), "200 OK");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

}  // namespace
