// The VLM endpoint and bounds check, and the reply contract check.
#include <gtest/gtest.h>

#include "ambrisa/ml/vlm_checks.hpp"

namespace ambrisa::ml {
namespace {

std::string outcome(const VlmConfig& config) {
  auto checked = validate_vlm_config(config);
  return checked ? "ok" : checked.error().message();
}

TEST(VlmConfigCheck, OnlyLoopbackHttpEndpointsWithBoundsPass) {
  const std::string loopback = "curation provider failed: VLM endpoint must be a local loopback HTTP(S) URL";
  const std::pair<const char*, std::string> cases[] = {
      {"http://localhost:11434/api/generate?x=1#f", "ok"},
      {"HTTP://LOCALHOST:8080", "ok"},
      {"https://127.0.0.2/v1", "ok"},
      {"http://[::1]:9000/", "ok"},
      {"http://192.168.1.10:8080", loopback},
      {"http://localhost.example.com", loopback},
      {"http://[::ffff:127.0.0.1]/", loopback},
      {"ftp://localhost/", loopback},
      {"ws://127.0.0.1/", loopback},
      {"http://user@localhost/", loopback},
      {"http://user:secret@localhost/", loopback},
      {"mailto:someone@localhost", loopback},
      {"not a url", "curation provider failed: invalid VLM endpoint"},
      {"http://localhost:99999/", "curation provider failed: invalid VLM endpoint"},
      {"http://[::1/", "curation provider failed: invalid VLM endpoint"},
  };
  for (const auto& [endpoint, expected] : cases) {
    VlmConfig config;
    config.endpoint = endpoint;
    EXPECT_EQ(outcome(config), expected) << endpoint;
  }
  VlmConfig none;
  EXPECT_EQ(outcome(none),
            "curation provider failed: VLM network access is disabled; configure a local loopback endpoint");
  VlmConfig zero;
  zero.endpoint = "http://localhost/";
  zero.request_timeout = std::chrono::nanoseconds(0);
  EXPECT_EQ(outcome(zero), "curation provider failed: VLM bounds must be non-zero");
  zero.endpoint = "http://10.0.0.1/";
  EXPECT_EQ(outcome(zero), loopback) << "the endpoint is checked before the bounds";
  VlmConfig tags;
  tags.endpoint = "http://localhost/";
  tags.max_tags = 0;
  EXPECT_EQ(outcome(tags), "curation provider failed: VLM bounds must be non-zero");
}

TEST(VlmResponseCheck, CaptionTagsAndStructuredOutputKeepTheirContract) {
  const VlmConfig config;
  const auto passes = [&](VlmResponse r) { return validate_vlm_response(r, config).has_value(); };
  const std::string accented(4096, 'a');
  std::string wide;
  for (int i = 0; i < 4096; ++i) wide += "\xc3\xa9";  // 4096 characters, 8192 bytes
  EXPECT_TRUE(passes({accented, {}, nlohmann::json::object()}));
  EXPECT_TRUE(passes({wide, {}, nlohmann::json::object()}));
  EXPECT_FALSE(passes({wide + "x", {}, nlohmann::json::object()}));
  EXPECT_TRUE(passes({"  a dog  ", {"dog", "dog"}, {{"k", 1}}}));
  EXPECT_FALSE(passes({"   ", {}, nlohmann::json::object()}));
  EXPECT_FALSE(passes({"a dog", std::vector<std::string>(129, "tag"), nlohmann::json::object()}));
  EXPECT_TRUE(passes({"a dog", std::vector<std::string>(128, "tag"), nlohmann::json::object()}));
  EXPECT_FALSE(passes({"a dog", {""}, nlohmann::json::object()}));
  EXPECT_FALSE(passes({"a dog", {" \t"}, nlohmann::json::object()}));
  EXPECT_FALSE(passes({"a dog", {std::string(257, 't')}, nlohmann::json::object()}));
  for (const auto& structured : {nlohmann::json(nullptr), nlohmann::json::array(), nlohmann::json("x")}) {
    VlmResponse r{"a dog", {}, structured};
    auto checked = validate_vlm_response(r, config);
    ASSERT_FALSE(checked) << structured.dump();
    EXPECT_EQ(checked.error().message(),
              "curation provider failed: VLM response violates the caption/tag/structured-output contract");
  }
}

}  // namespace
}  // namespace ambrisa::ml
