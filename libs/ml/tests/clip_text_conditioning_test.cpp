// Prompt conditioning over stand-in text encoders with the real graphs'
// input and output names: the 77 ids (padding, the 77-id limit), the
// embeddings read back from the half-precision outputs, the SDXL join of
// two encoders and the pair's negative-first order, and every failure.
#include "ambrisa/ml/clip_text_conditioning.hpp"

#include <gtest/gtest.h>

#include "support/clip_standins.hpp"
#include "support/sd15_standins.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;
const std::string kFailed = "curation provider failed: ";

// Each "a " becomes one id, so words(75) gives 75 ids plus the start and end tokens, exactly 77,
// and words(76) is the first length that no longer fits.
std::string words(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "a ";
  return text;
}

// Loads the ONNX runtime before a test creates a session, and builds the tokenizer from files
// written for the test. In that vocabulary 90 is the start token, 91 the end token, 20 is "a" and
// 31 is "cat". The tokenizer is optional because it only exists once SetUp has run.
class ClipTextConditioning : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::load_test_onnx_runtime());
    const auto files = testing::write_clip_tokenizer_files(dir_ / "tokenizer");
    auto tokenizer = build_clip_tokenizer(files.vocabulary, files.merges);
    ASSERT_TRUE(tokenizer) << tokenizer.error().message();
    tokenizer_.emplace(std::move(*tokenizer));
  }

  OnnxSession encoder(const std::string& name, const std::vector<std::string>& args) {
    auto made = testing::make_standin_model("clip_text_encoder_standin.py", dir_ / (name + ".onnx"), args);
    EXPECT_TRUE(made) << made.error();
    auto session = create_onnx_session(dir_ / (name + ".onnx"), {}, {});
    EXPECT_TRUE(session) << session.error().message();
    return std::move(*session);
  }

  testing::TempFolder dir_{"clip-conditioning"};
  std::optional<ClipTokenizer> tokenizer_;
};

TEST_F(ClipTextConditioning, PromptIdsArePaddedWithTheEndTokenAndNeverCut) {
  auto empty = sd15_prompt_ids(*tokenizer_, "");
  ASSERT_TRUE(empty);
  // The end token doubles as padding: after the start token, index 1 ends the empty prompt and the
  // other 75 entries repeat the same id.
  std::vector<std::int32_t> expected(77, 91);
  expected[0] = 90;
  EXPECT_EQ(*empty, expected);

  auto cat = sd15_prompt_ids(*tokenizer_, "a cat");
  ASSERT_TRUE(cat);
  EXPECT_EQ(std::vector<std::int32_t>(cat->begin(), cat->begin() + 5), (std::vector<std::int32_t>{90, 20, 31, 91, 91}));

  auto full = sd15_prompt_ids(*tokenizer_, words(75));
  ASSERT_TRUE(full) << "77 ids fit";
  // With all 77 places used, the start token is at 0, the words at 1 to 75 and the end token at
  // 76, which leaves no padding.
  EXPECT_EQ(full->at(75), 20);
  EXPECT_EQ(full->at(76), 91);
  // 76 words and the two special tokens make 78 ids. The prompt is refused, not shortened, so no
  // words are dropped silently.
  EXPECT_EQ(sd15_prompt_ids(*tokenizer_, words(76)).error().message(),
            kFailed + "SD 1.5 prompt encodes to 78 CLIP tokens, exceeding the model's 77-token context; shorten the "
                      "prompt");
  // The byte FF cannot occur in valid UTF-8, so this reaches the tokenizer's own failure and not
  // the length limit.
  EXPECT_EQ(sd15_prompt_ids(*tokenizer_, "\xFF").error().message(),
            kFailed + "CLIP prompt tokenization failed: text is not valid UTF-8");

  auto sdxl = tokenize_sdxl_prompt(*tokenizer_, "a cat");
  ASSERT_TRUE(sdxl);
  EXPECT_EQ(sdxl->size(), 77U);
  EXPECT_EQ(std::vector<std::int64_t>(sdxl->begin(), sdxl->begin() + 4), (std::vector<std::int64_t>{90, 20, 31, 91}));
  EXPECT_EQ(sdxl->back(), 91);
  EXPECT_TRUE(tokenize_sdxl_prompt(*tokenizer_, words(75)));
  EXPECT_EQ(tokenize_sdxl_prompt(*tokenizer_, words(76)).error().message(),
            kFailed + "SDXL CLIP prompt exceeds the 77-token context; shorten the prompt");
  EXPECT_EQ(tokenize_sdxl_prompt(*tokenizer_, "\xFF").error().message(),
            kFailed + "SDXL CLIP tokenization failed: text is not valid UTF-8");
}

TEST_F(ClipTextConditioning, Sd15EmbeddingsAndTheirFailures) {
  // An output is described as name, element type, width and a factor applied to the id.
  const OnnxSession text_encoder = encoder("sd15", {"--ids-type", "int32", "--hidden", "last_hidden_state:float16:768:1"});
  auto embedding = encode_sd15_prompt(*tokenizer_, text_encoder, "a photo");
  ASSERT_TRUE(embedding) << embedding.error().message();
  // 77 tokens of 768 values, stored row after row, so token t at position j is found at t * 768 +
  // j.
  ASSERT_EQ(embedding->size(), 59136U);
  // Token t, position j: id[t] + (j % 4) * 0.25, read back exactly from half precision.
  EXPECT_EQ((*embedding)[0], 90.0F);
  EXPECT_EQ((*embedding)[768 + 1], 20.25F);
  // Token 2 is "photo", id 36, and 767 % 4 is 3, which gives 36 + 0.75.
  EXPECT_EQ((*embedding)[2 * 768 + 767], 36.75F);
  EXPECT_EQ((*embedding)[76 * 768 + 2], 91.5F) << "padding is the end token";

  const struct {
    const char* label;
    std::vector<std::string> args;
    std::string message;  // the start of the message
  } failures[] = {
      {"float32 output", {"--ids-type", "int32", "--hidden", "last_hidden_state:float:768:1"},
       "CLIP embeddings are invalid: last_hidden_state holds float32 values, not float16"},
      {"an attention mask required", {"--ids-type", "int32", "--hidden", "last_hidden_state:float16:768:1",
                                      "--extra-input", "attention_mask"},
       "CLIP text encoding failed: "},
      {"64-bit ids expected", {"--ids-type", "int64", "--hidden", "last_hidden_state:float16:768:1"},
       "CLIP text encoding failed: "},
      {"no token embeddings", {"--ids-type", "int32", "--hidden", "pooler_output:float16:768:1"},
       "CLIP returned no token embeddings"},
      {"another width", {"--ids-type", "int32", "--hidden", "last_hidden_state:float16:512:1"},
       "CLIP embedding shape is invalid"},
  };
  int k = 0;
  for (const auto& f : failures) {
    // The counter gives each failing model its own file, so no case overwrites the model of
    // another.
    const OnnxSession session = encoder("failing" + std::to_string(k++), f.args);
    auto failed = encode_sd15_prompt(*tokenizer_, session, "a cat");
    ASSERT_FALSE(failed) << f.label;
    EXPECT_TRUE(failed.error().message().starts_with(kFailed + f.message)) << f.label << ": " << failed.error().message();
  }
  EXPECT_TRUE(encode_sd15_prompt(*tokenizer_, text_encoder, "a cat")) << "the session stays usable";
}

TEST_F(ClipTextConditioning, SdxlJoinsBothEncodersNegativeFirst) {
  // The factors tell the sources apart in the joined result: 1 for the first encoder, -1 for the
  // second and 2 for the pooled output.
  const OnnxSession first = encoder("sdxl1", {"--ids-type", "int64", "--hidden", "hidden_states.11:float16:768:1"});
  const OnnxSession second = encoder("sdxl2", {"--ids-type", "int64", "--hidden", "hidden_states.31:float16:1280:-1",
                                              "--pooled", "text_embeds:float16:1280:2"});
  const SdxlTextEncoders encoders{*tokenizer_, *tokenizer_, first, second};
  auto one = encode_sdxl_prompt(encoders, "a cat");
  ASSERT_TRUE(one) << one.error().message();
  // 77 rows of 2048 values, each row being 768 from the first encoder and 1280 from the second.
  ASSERT_EQ(one->hidden_states.size(), 157696U);
  ASSERT_EQ(one->pooled.size(), 1280U);
  // Token 1 ("a", id 20): 768 values of the first encoder, then 1280 of the second.
  EXPECT_EQ(one->hidden_states[2048 + 0], 20.0F);
  EXPECT_EQ(one->hidden_states[2048 + 767], 20.75F);
  EXPECT_EQ(one->hidden_states[2048 + 768], -20.0F);
  // 1279 % 4 is 3, and the offset is added after the factor: -20 + 0.75.
  EXPECT_EQ(one->hidden_states[2048 + 768 + 1279], -19.25F);
  // The ids of "a cat" are 90, 20, 31 and 91, so the smallest is 20, and position 1 adds 0.25.
  EXPECT_EQ(one->pooled[1], 40.25F) << "2 * the smallest id";

  auto pair = encode_sdxl_prompt_pair(encoders, "a cat", "");
  ASSERT_TRUE(pair) << pair.error().message();
  ASSERT_EQ(pair->hidden_states.size(), 315392U);
  ASSERT_EQ(pair->pooled.size(), 2560U);
  EXPECT_EQ(pair->hidden_states[2048], 91.0F) << "row 1 of the empty negative prompt is the end token";
  EXPECT_EQ(pair->hidden_states[157696 + 2048], 20.0F) << "then the prompt";
  // The empty negative prompt holds only 90 and 91, so its pooled values start at 2 * 90. The
  // prompt's own 1280 values follow, starting at 2 * 20.
  EXPECT_EQ(pair->pooled[0], 180.0F);
  EXPECT_EQ(pair->pooled[1280], 40.0F);
  // Encoding in a pair must not change the prompt's values: the second half equals the single run
  // exactly.
  EXPECT_TRUE(std::equal(one->hidden_states.begin(), one->hidden_states.end(), pair->hidden_states.begin() + 157696));

  // The same 77 rows at width 1024 give the 78848 values named in the first failure, against 77 *
  // 768 = 59136.
  const OnnxSession wide = encoder("wide", {"--ids-type", "int64", "--hidden", "hidden_states.11:float16:1024:1"});
  const OnnxSession no_pool = encoder("nopool", {"--ids-type", "int64", "--hidden", "hidden_states.31:float16:1280:1"});
  const OnnxSession floats = encoder("floats", {"--ids-type", "int64", "--hidden", "hidden_states.31:float:1280:1",
                                               "--pooled", "text_embeds:float16:1280:1"});
  const OnnxSession narrow_ids = encoder("int32", {"--ids-type", "int32", "--hidden", "hidden_states.11:float16:768:1"});
  const struct {
    const char* label;
    SdxlTextEncoders encoders;
    std::string prompt;
    std::string message;
  } failures[] = {
      {"another width", {*tokenizer_, *tokenizer_, wide, second}, "a",
       "SDXL ONNX output hidden_states.11 has 78848 values, expected 59136"},
      {"no pooled output", {*tokenizer_, *tokenizer_, first, no_pool}, "a", "SDXL ONNX output is missing: text_embeds"},
      {"float32 output", {*tokenizer_, *tokenizer_, first, floats}, "a",
       "SDXL output hidden_states.31 has an invalid type: hidden_states.31 holds float32 values, not float16"},
      {"32-bit ids expected", {*tokenizer_, *tokenizer_, narrow_ids, second}, "a", "SDXL text encoder failed: "},
      {"32-bit ids expected by the second", {*tokenizer_, *tokenizer_, first, narrow_ids}, "a",
       "SDXL text encoder 2 failed: "},
      {"a prompt too long", encoders, words(76), "SDXL CLIP prompt exceeds the 77-token context; shorten the prompt"},
  };
  for (const auto& f : failures) {
    // The negative prompt is empty in every case, so the length failure can only come from the
    // positive one.
    auto failed = encode_sdxl_prompt_pair(f.encoders, f.prompt, "");
    ASSERT_FALSE(failed) << f.label;
    EXPECT_TRUE(failed.error().message().starts_with(kFailed + f.message)) << f.label << ": " << failed.error().message();
  }
}

}  // namespace
}  // namespace ambrisa::ml
