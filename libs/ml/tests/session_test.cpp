/*
 * Exercises ONNX sessions on small generated graphs: opening them, running tensors, checking graph
 * names, choosing a provider and opening the recipes of the models. A test typically writes its
 * graphs into the fixture's folder, opens them and compares values or error messages. The graphs
 * do simple arithmetic on their inputs, so the expected numbers can be worked out by hand. Failure
 * messages are built from templates that the caller passes in, so the tests carry sets of strings
 * with {} in them.
 */
#include "ambrisa/ml/session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ambrisa/ml/model_sessions.hpp"
#include "ambrisa/ml/onnx_runtime.hpp"
#include "support/standin_models.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ambrisa::ml;
using ambrisa::ml::testing::make_named_graph;
using ambrisa::ml::testing::TempFolder;

// The {} is filled with the detail of the failure. The tests below see the fourth text when
// DirectML registration fails and the fifth when the model file is missing or cannot be loaded.
// The second and third are the same string, so the message alone cannot tell those two failures
// apart.
const SessionTexts kMattingTexts{
    "failed to create matting session: {}", "failed to configure matting session: {}",
    "failed to configure matting session: {}", "portrait matting DirectML provider: {}",
    "failed to load matting model: {}"};

// Intra-op threads, inter-op threads, then whether to register DirectML.
const SessionSettings kFourAndOne{4, 1, false};

class Session : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no session is created when the runtime
  // did not load.
  void SetUp() override { ASSERT_TRUE(ambrisa::ml::testing::load_test_onnx_runtime()); }

  // Inputs and outputs are given as name:type:shape. Letters in a shape, as in 1x3xHxW, are sizes
  // left open until a run; an output given by name alone yields floats.
  fs::path graph(const std::string& name, const std::vector<std::string>& inputs,
                 const std::vector<std::string>& outputs) {
    auto made = make_named_graph(dir_ / name, inputs, outputs);
    // ASSERT_TRUE needs a function returning void, so this records the failure and carries on; the
    // caller gets the path either way.
    EXPECT_TRUE(made) << made.error();
    return dir_ / name;
  }

  // gtest constructs a new fixture for each test, so tests that reuse a name such as matting.onnx
  // do so through separate TempFolder objects.
  TempFolder dir_{"ml-session"};
};

TEST_F(Session, OpensOnTheCpuAndRunsFloatAndIntegerTensors) {
  const fs::path model = graph("matting.onnx", {"input:float:1x3xHxW"}, {"output", "ids:int64"});
  auto session = create_onnx_session(model, kFourAndOne, kMattingTexts);
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->provider(), SessionProvider::Cpu);
  EXPECT_EQ(session->input_names(), std::vector<std::string>{"input"});
  EXPECT_EQ(session->output_names(), (std::vector<std::string>{"output", "ids"}));

  // The first output is x * 1 + 1, so 0.5 gives 1.5 and -1 gives 0. The second casts before its x
  // * 2 + 1: 1.5 becomes 1 and gives 3, where float arithmetic would give 4.
  const std::vector<float> pixels = {0.5f, -1.0f, 2.0f, 3.0f, 0.0f, 1.5f};
  const std::vector<TensorInput> inputs = {TensorInput::floats("input", {1, 3, 1, 2}, pixels)};
  // Results come back in the order asked for, not the graph's: the graph lists output before ids,
  // the run asks for ids first.
  const std::vector<std::string> wanted = {"ids", "output"};
  auto outputs = session->run(inputs, wanted);
  ASSERT_TRUE(outputs) << outputs.error().message();
  ASSERT_EQ(outputs->size(), 2u);
  EXPECT_EQ((*outputs)[0].name, "ids");
  EXPECT_EQ((*outputs)[0].element, TensorElement::Int64);
  EXPECT_EQ((*outputs)[0].shape, (std::vector<std::int64_t>{1, 3, 1, 2}));
  // The accessor returns a pointer, so a null has to stop the test before the comparison
  // dereferences it.
  ASSERT_NE((*outputs)[0].int64s(), nullptr);
  // Cast to int64 truncates towards zero, then * 2 + 1.
  EXPECT_EQ(*(*outputs)[0].int64s(), (std::vector<std::int64_t>{1, -1, 5, 7, 1, 3}));
  ASSERT_NE((*outputs)[1].floats(), nullptr);
  EXPECT_EQ(*(*outputs)[1].floats(), (std::vector<float>{1.5f, 0.0f, 3.0f, 4.0f, 1.0f, 2.5f}));
}

TEST_F(Session, Int64InputsRun) {
  const fs::path model = graph("ids.onnx", {"input_ids:int64:1xN", "attention_mask:int64:1xN"}, {"last:int64"});
  // With std::nullopt no inter-op thread count is given; the session must still open and run.
  auto session = create_onnx_session(model, {2, std::nullopt, false}, kMattingTexts);
  ASSERT_TRUE(session) << session.error().message();
  const std::vector<std::int64_t> ids = {7, 8, 9};
  const std::vector<std::int64_t> mask = {1, 1, 1};
  const std::vector<TensorInput> inputs = {TensorInput::int64s("input_ids", {1, 3}, ids),
                                           TensorInput::int64s("attention_mask", {1, 3}, mask)};
  const std::vector<std::string> wanted = {"last"};
  auto outputs = session->run(inputs, wanted);
  ASSERT_TRUE(outputs) << outputs.error().message();
  // Only the ids show in the result, each plus one. Had the mask been added in as well, it would
  // be 9, 10, 11.
  EXPECT_EQ(*(*outputs)[0].int64s(), (std::vector<std::int64_t>{8, 9, 10}));
}

TEST_F(Session, AnInputWithItsOwnTextNamesItsTensor) {
  // Shaped like a text encoder's three inputs, as the SigLIP2 text side sends them.
  const fs::path model = graph("text.onnx", {"input_ids:int64:1xN", "attention_mask:int64:1xN", "token_type_ids:int64:1xN"},
                               {"last:int64"});
  auto session = create_onnx_session(model, kFourAndOne, kMattingTexts);
  ASSERT_TRUE(session) << session.error().message();
  const std::vector<std::int64_t> three = {1, 1, 1};
  const std::vector<std::int64_t> two = {1, 1};
  // The first text is the default for a tensor that cannot be built; an input's non-empty
  // failure_text takes its place.
  const RunTexts texts{"failed to create token tensor: {}", "text inference failed: {}", "no output", "output: {}"};
  // The shape stays [1, 3] while the chosen input gets two values, so the count check fails for
  // that input. The last two cases break the same input with and without a text of its own, which
  // shows the fallback to the run's text.
  const struct {
    std::size_t short_input;  // the input given two values for three
    std::string own_text;     // that input's own text; empty: the run's
    // The part of the message after "curation provider failed: ".
    std::string failure;
  } cases[] = {
      {0, "", "failed to create token tensor: input_ids has shape [1, 3] but 2 values"},
      {1, "failed to create mask tensor: {}", "failed to create mask tensor: attention_mask has shape [1, 3] but 2 values"},
      {2, "failed to create token type tensor: {}",
       "failed to create token type tensor: token_type_ids has shape [1, 3] but 2 values"},
      {2, "", "failed to create token tensor: token_type_ids has shape [1, 3] but 2 values"},
  };
  const std::vector<std::string> wanted = {"last"};
  for (const auto& c : cases) {
    // The inputs that are fine carry texts of their own as well: only the failing one's counts.
    std::vector<TensorInput> inputs;
    for (const char* name : {"input_ids", "attention_mask", "token_type_ids"}) {
      // The size is read before the push, so it is the index of the input about to be added: 0 for
      // input_ids, 2 for token_type_ids.
      const bool failing = inputs.size() == c.short_input;
      inputs.push_back(TensorInput::int64s(name, {1, 3}, failing ? two : three));
      inputs.back().failure_text = failing ? c.own_text : "another input's text: {}";
    }
    auto run = session->run(inputs, wanted, texts);
    ASSERT_FALSE(run) << c.failure;
    EXPECT_EQ(run.error().message(), "curation provider failed: " + c.failure);
  }
  // With three values everywhere the run succeeds: a failure_text that is set but not needed has
  // no effect.
  std::vector<TensorInput> fine;
  for (const char* name : {"input_ids", "attention_mask", "token_type_ids"}) {
    fine.push_back(TensorInput::int64s(name, {1, 3}, three));
    fine.back().failure_text = "another input's text: {}";
  }
  EXPECT_TRUE(session->run(fine, wanted, texts));
}

TEST_F(Session, OutputsMayHaveShapesOfTheirOwn) {
  // Shaped like a text encoder: token ids in, a pooled vector and hidden states out.
  const fs::path model = graph("text.onnx", {"input_ids:int64:1xN"},
                               {"pooler_output:float:1x768", "last_hidden_state:float:1x4x8", "mask:bool"});
  auto session = create_onnx_session(model, kFourAndOne, kMattingTexts);
  ASSERT_TRUE(session) << session.error().message();
  // (2 + 0 + 6 + 8) / 4 is the mean of 4 behind both float outputs. The 0 matters to the bool
  // output, where it stays 0 while the other ids become 1.
  const std::vector<std::int64_t> ids = {2, 0, 6, 8};
  const std::vector<TensorInput> inputs = {TensorInput::int64s("input_ids", {1, 4}, ids)};
  const std::vector<std::string> wanted = {"pooler_output", "last_hidden_state", "mask"};
  auto outputs = session->run(inputs, wanted);
  ASSERT_TRUE(outputs) << outputs.error().message();
  EXPECT_EQ((*outputs)[0].shape, (std::vector<std::int64_t>{1, 768}));
  EXPECT_EQ(*(*outputs)[0].floats(), std::vector<float>(768, 5.0f));  // mean 4, * 1 + 1
  EXPECT_EQ(*(*outputs)[1].floats(), std::vector<float>(32, 9.0f));   // mean 4, * 2 + 1
  EXPECT_EQ((*outputs)[2].element, TensorElement::Bool);
  EXPECT_EQ(*(*outputs)[2].bytes(), (std::vector<std::uint8_t>{1, 0, 1, 1}));
}

TEST_F(Session, RunFailuresTakeTheModelsTexts) {
  const fs::path model = graph("matting.onnx", {"input:float:1x3xHxW"}, {"output"});
  auto session = create_onnx_session(model, kFourAndOne, kMattingTexts);
  ASSERT_TRUE(session) << session.error().message();
  const RunTexts texts{"RawNIND tensor: {}", "RawNIND inference: {}", "RawNIND returned no output",
                       "RawNIND output: {}"};
  const std::vector<float> six(6, 1.0f);
  const std::vector<std::string> output = {"output"};

  // The shape asks for 1 * 3 * 2 * 2 = 12 values and gets 6, so the tensor cannot be built and the
  // first run text applies.
  const std::vector<TensorInput> short_shape = {TensorInput::floats("input", {1, 3, 2, 2}, six)};
  auto wrong_count = session->run(short_shape, output, texts);
  ASSERT_FALSE(wrong_count);
  EXPECT_EQ(wrong_count.error().message(),
            "curation provider failed: RawNIND tensor: input has shape [1, 3, 2, 2] but 6 values");

  // Six values do fill the shape {6}, so the count check passes and the inference itself fails:
  // the graph wants rank 4. Only the start of the message is compared, as the rest is not fixed
  // here.
  const std::vector<TensorInput> wrong_rank = {TensorInput::floats("input", {6}, six)};
  auto failed_run = session->run(wrong_rank, output, texts);
  ASSERT_FALSE(failed_run);
  EXPECT_TRUE(failed_run.error().is_provider_failure_starting_with("RawNIND inference: "))
      << failed_run.error().message();

  // 1 * 3 * 1 * 2 = 6 matches the data, so the only thing wrong is the requested name, which the
  // graph lacks. The third text has no {} and appears unchanged.
  const std::vector<TensorInput> fine = {TensorInput::floats("input", {1, 3, 1, 2}, six)};
  const std::vector<std::string> absent = {"alpha"};
  auto no_output = session->run(fine, absent, texts);
  ASSERT_FALSE(no_output);
  EXPECT_EQ(no_output.error().message(), "curation provider failed: RawNIND returned no output");
}

TEST_F(Session, GraphNameChecksPassAndFailWithTheirTexts) {
  const fs::path encoder = graph("encoder.onnx", {"image:float:1x3x8x8"}, {"image_embed", "high_res_feats_0"});
  auto session = create_onnx_session(encoder, kFourAndOne, kMattingTexts);
  ASSERT_TRUE(session) << session.error().message();

  // A check holds a side, a name and the text to use when the name is absent; {} in that text
  // becomes the name.
  const std::vector<GraphNameCheck> present = {{GraphSide::Input, "image", "SAM graph is missing {}"},
                                               {GraphSide::Output, "image_embed", "SAM encoder output {} is missing"},
                                               {GraphSide::Output, "high_res_feats_0", "SAM encoder output {} is missing"}};
  EXPECT_TRUE(check_graph_names(*session, present));

  struct Case {
    std::vector<GraphNameCheck> checks;
    std::string message;
  };
  // In the first case image_embed passes and high_res_feats_1 is reported, so one passing check
  // does not end the scan. The last two ask for a name on the wrong side: image_embed is an output
  // and image an input.
  const std::vector<Case> cases = {
      {{{GraphSide::Output, "image_embed", "SAM encoder output {} is missing"},
        {GraphSide::Output, "high_res_feats_1", "SAM encoder output {} is missing"}},
       "curation provider failed: SAM encoder output high_res_feats_1 is missing"},
      // Names are exact and case-sensitive; inputs and outputs are apart.
      {{{GraphSide::Input, "Image", "portrait matting graph is missing input"}},
       "curation provider failed: portrait matting graph is missing input"},
      {{{GraphSide::Input, "image_embed", "RawNIND graph has no input tensor"}},
       "curation provider failed: RawNIND graph has no input tensor"},
      {{{GraphSide::Output, "image", "RawNIND graph has no output tensor"}},
       "curation provider failed: RawNIND graph has no output tensor"},
  };
  for (const Case& c : cases) {
    auto checked = check_graph_names(*session, c.checks);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), c.message);
  }
}

TEST_F(Session, MissingModelFileFailsBeforeTheRuntimeReadsIt) {
  // The parent folder is absent too; the message must still give the full path, wrapped in the
  // model's load text.
  const fs::path missing = dir_ / "no-such" / "model.onnx";
  auto session = create_onnx_session(missing, kFourAndOne, kMattingTexts);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(),
            "curation provider failed: failed to load matting model: File at `" + missing.string() +
                "` does not exist");
}

TEST_F(Session, UnreadableGraphFailsWithTheLoadText) {
  // This file exists, so the failure comes from its content and not from a missing path. The
  // detail after the load text is left open, hence the prefix comparison.
  const fs::path garbage = dir_ / "garbage.onnx";
  { std::FILE* f = std::fopen(garbage.c_str(), "wb"); std::fputs("not a model", f); std::fclose(f); }
  auto session = create_onnx_session(garbage, kFourAndOne, kMattingTexts);
  ASSERT_FALSE(session);
  EXPECT_TRUE(session.error().is_provider_failure_starting_with("failed to load matting model: "))
      << session.error().message();
}

TEST_F(Session, DirectMlRegistrationFailsOnTheCpuBuild) {
  const fs::path model = graph("matting.onnx", {"input:float:1x3xHxW"}, {"output"});
  // The same graph and thread counts open on the CPU in other tests; only the flag differs.
  // create_onnx_session reports the failure and does not fall back by itself, which is the job of
  // open_with_provider_choice.
  auto session = create_onnx_session(model, {4, 1, true}, kMattingTexts);
  ASSERT_FALSE(session);
  EXPECT_TRUE(session.error().is_provider_failure_starting_with("portrait matting DirectML provider: "))
      << session.error().message();
}

TEST_F(Session, ProviderChoiceFallsBackOnlyUnderAuto) {
  const fs::path model = graph("matting.onnx", {"input:float:1x3xHxW"}, {"output"});
  // Under Auto this is called with true first and, once that fails, with false. It captures the
  // model path by reference, so it must not be kept beyond this test.
  const SessionBuild build = [&](bool directml) {
    return create_onnx_session(model, {4, 1, directml}, kMattingTexts);
  };
  // The {} receives the whole message of the failed attempt, including its "curation provider
  // failed: " prefix.
  const std::string line = "Portrait matting DirectML unavailable, using CPU: {}";

  ::testing::internal::CaptureStderr();
  auto automatic = open_with_provider_choice(ExecutionProviderPreference::Auto, line, build);
  // Reading the capture also ends it. gtest allows one stderr capture at a time, so this must come
  // before the next CaptureStderr.
  const std::string written = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(automatic) << automatic.error().message();
  EXPECT_EQ(automatic->provider(), SessionProvider::Cpu);
  EXPECT_TRUE(written.starts_with("Portrait matting DirectML unavailable, using CPU: curation provider failed: "
                                  "portrait matting DirectML provider: "))
      << written;
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
  EXPECT_TRUE(written.ends_with("\n"));

  ::testing::internal::CaptureStderr();
  // An explicit choice must write nothing: DirectMl returns its error instead of falling back, and
  // Cpu simply opens.
  auto explicit_directml = open_with_provider_choice(ExecutionProviderPreference::DirectMl, line, build);
  auto explicit_cpu = open_with_provider_choice(ExecutionProviderPreference::Cpu, line, build);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(explicit_directml);
  EXPECT_TRUE(explicit_directml.error().is_provider_failure_starting_with("portrait matting DirectML provider: "));
  ASSERT_TRUE(explicit_cpu);
  EXPECT_EQ(explicit_cpu->provider(), SessionProvider::Cpu);
}

TEST_F(Session, AutoReportsTheCpuFailureWhenBothFail) {
  // A file that is not there fails with the flag on or off, so the fallback cannot rescue it.
  const fs::path missing = dir_ / "absent.onnx";
  const SessionBuild build = [&](bool directml) {
    return create_onnx_session(missing, {4, 1, directml}, kMattingTexts);
  };
  ::testing::internal::CaptureStderr();
  auto opened = open_with_provider_choice(ExecutionProviderPreference::Auto, "X unavailable: {}", build);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(opened);
  // The caller gets the load failure alone; the "X unavailable" line belongs to stderr and must
  // not turn up in the error.
  EXPECT_EQ(opened.error().message(),
            "curation provider failed: failed to load matting model: File at `" + missing.string() +
                "` does not exist");
}

TEST_F(Session, MovedSessionsKeepTheirGraphAndRun) {
  const fs::path first = graph("first.onnx", {"input:float:1x2"}, {"output"});
  // The differing output names tell the two sessions apart after the moves.
  const fs::path second = graph("second.onnx", {"input:float:1x2"}, {"a", "b"});
  auto one = create_onnx_session(first, kFourAndOne, kMattingTexts);
  auto two = create_onnx_session(second, kFourAndOne, kMattingTexts);
  ASSERT_TRUE(one && two);
  *one = std::move(*two);  // the first session is released, the second moves over
  // By now one holds the second graph. Moving it on by construction leaves both one and two
  // moved-from, so only moved is used from here.
  OnnxSession moved(std::move(*one));
  EXPECT_EQ(moved.output_names(), (std::vector<std::string>{"a", "b"}));
  const std::vector<float> values = {1.0f, 2.0f};
  const std::vector<TensorInput> inputs = {TensorInput::floats("input", {1, 2}, values)};
  const std::vector<std::string> wanted = {"b"};
  auto outputs = moved.run(inputs, wanted);
  ASSERT_TRUE(outputs) << outputs.error().message();
  // b is the second output, so it computes x * 2 + 1: 1 gives 3 and 2 gives 5. Taking a by mistake
  // would give 2 and 3.
  EXPECT_EQ(*(*outputs)[0].floats(), (std::vector<float>{3.0f, 5.0f}));
}

TEST_F(Session, ModelRecipesOpenWithTheirProvidersChecksAndTexts) {
  const fs::path io = graph("io.onnx", {"input:float:1x3xHxW"}, {"output"});
  const fs::path image_in = graph("image.onnx", {"image:float:1x3x8x8"}, {"output"});
  const fs::path encoder = graph("encoder.onnx", {"image:float:1x3x8x8"}, {"image_embed", "high_res_feats_0"});
  const fs::path decoder = graph("decoder.onnx", {"image_embed:float:1x4"}, {"masks", "iou_predictions"});
  // This file is not written, so the YuNet case fails on the missing path.
  const fs::path absent = dir_ / "yunet.onnx";
  using Pref = ExecutionProviderPreference;
  struct Case {
    SessionModel model;
    fs::path path;
    Pref preference;
    std::string outcome;      // "cpu", or the failure message (a trailing "*" matches a prefix)
    std::string stderr_line;  // prefix of the one line written, or "" for none
  };
  // RawNIND and matting follow the preference: Auto falls back with one line, and RawNIND under
  // DirectMl fails. The SAM and face identity cases ask for DirectMl yet get past the provider
  // step silently, so no DirectML error shows there. The encoder graph has high_res_feats_0, so
  // its name check gets as far as high_res_feats_1. image_in calls its input image, which is why
  // the two models that want input reject it.
  const std::vector<Case> cases = {
      {SessionModel::RawNind, io, Pref::Auto, "cpu", "RawNIND DirectML unavailable, using CPU: curation provider failed: RawNIND DirectML provider: "},
      {SessionModel::RawNind, io, Pref::DirectMl, "curation provider failed: RawNIND DirectML provider: *", ""},
      {SessionModel::RawNind, image_in, Pref::Cpu, "curation provider failed: RawNIND graph has no input tensor", ""},
      {SessionModel::PortraitMatting, image_in, Pref::Cpu, "curation provider failed: portrait matting graph is missing input", ""},
      {SessionModel::PortraitMatting, io, Pref::Auto, "cpu", "Portrait matting DirectML unavailable, using CPU: "},
      {SessionModel::SamEncoder, encoder, Pref::DirectMl, "curation provider failed: SAM encoder output high_res_feats_1 is missing", ""},
      {SessionModel::SamDecoder, decoder, Pref::DirectMl, "cpu", ""},
      {SessionModel::FaceIdentity, io, Pref::DirectMl, "cpu", ""},
      {SessionModel::YuNet, absent, Pref::DirectMl,
       "curation provider failed: failed to load YuNet model: File at `" + absent.string() + "` does not exist", ""},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    auto opened = open_model_session(c.model, c.path, c.preference);
    const std::string written = ::testing::internal::GetCapturedStderr();
    // Success and failure are folded into one string so that a single column of the table can hold
    // either.
    const std::string got = opened ? std::string(session_provider_name(opened->provider())) : opened.error().message();
    // The star is only this table's marker and is cut off before comparing.
    if (c.outcome.ends_with("*")) {
      EXPECT_TRUE(got.starts_with(c.outcome.substr(0, c.outcome.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, c.outcome) << c.path;
    }
    // An empty prefix has to be handled apart: starts_with("") accepts any text, while these cases
    // demand silence.
    if (c.stderr_line.empty()) {
      EXPECT_EQ(written, "") << c.path;
    } else {
      EXPECT_TRUE(written.starts_with(c.stderr_line)) << written;
      EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
    }
  }
  EXPECT_TRUE(create_face_session(io));
  EXPECT_EQ(session_recipe(SessionModel::FaceIdentity).settings.intra_op_threads, 2);
  // Having no inter-op count, as here, is distinct from a count of 1, as for the SAM decoder
  // below.
  EXPECT_EQ(session_recipe(SessionModel::YuNet).settings.inter_op_threads, std::nullopt);
  EXPECT_EQ(session_recipe(SessionModel::SamDecoder).settings.inter_op_threads, 1);
}

}  // namespace
