/*
 * Checks how the execution provider preference is read, which runtime library it selects and what
 * the first load fixes for the rest of a process. The preference tests call the readers directly
 * with strings and temporary folders. Loading cannot be tested that way, since one outcome holds
 * for the whole process, so the parent test prepares a runtime root per case and starts this same
 * program again as a child. The child takes its steps from an environment variable and prints
 * result lines, which the parent compares with its table. The verbs, the '|' separator and the "ok
 * " and "error " prefixes must therefore stay the same on both sides.
 */
#include "ambrisa/ml/onnx_runtime.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ambrisa/ml/execution_provider.hpp"
#include "ambrisa/ml/session.hpp"
#include "ambrisa/platform/process.hpp"
#include "support/standin_models.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ambrisa::ml;
using ambrisa::ml::testing::TempFolder;
using P = ExecutionProviderPreference;

// ---- the four readers of the preference ----

struct ReaderCase {
  // No value means the variable is unset, which is a different case from an empty string: unset
  // reads as auto, while "" is refused by the denoise and matting readers.
  std::optional<std::string> raw;
  // True when choose_runtime_library should return the DirectML path, given that this build is
  // installed.
  bool asks_for_directml_build;
  std::string denoise;  // preference name, or the failure message
  std::string matting;
  // A plain value with no failure form, because the status reader answers something for
  // unrecognised text as well.
  P status;
};

// Folds success and failure into one string, so a single table column can hold either a preference
// name or a full error message.
std::string outcome(const std::expected<P, MlError>& parsed) {
  return parsed ? std::string(preference_name(*parsed)) : parsed.error().message();
}

TEST(ExecutionPreference, ReadersParseTheVariableEachTheirWay) {
  const std::string matting_refusal = "curation provider failed: AMBRISA_ONNX_EXECUTION_PROVIDER must be auto, cpu, or directml";
  // The text passed in is the trimmed, lower-cased form, as the denoise message shows it: " Cuda "
  // is reported as cuda.
  auto unsupported = [](const std::string& shown) {
    return "curation provider failed: unsupported AMBRISA_ONNX_EXECUTION_PROVIDER=" + shown +
           "; use auto, cpu, or directml";
  };
  // The rows with blanks separate the readers. For " directml" the denoise reader trims and
  // accepts, the matting reader refuses, the status reader falls back to Auto and the library
  // choice stays with the CPU build. "gpu" is refused by the denoise and matting readers but
  // counts as DirectMl for the status reader. The library choice asks for the DirectML build on
  // auto and directml in whatever letter case, but not when the variable is unset.
  const std::vector<ReaderCase> cases = {
      {std::nullopt, false, "auto", "auto", P::Auto},
      {"cpu", false, "cpu", "cpu", P::Cpu},
      {"CPU", false, "cpu", "cpu", P::Cpu},
      {"auto", true, "auto", "auto", P::Auto},
      {"Auto", true, "auto", "auto", P::Auto},
      {"directml", true, "directml", "directml", P::DirectMl},
      {"DIRECTML", true, "directml", "directml", P::DirectMl},
      {"DirectML", true, "directml", "directml", P::DirectMl},
      {" directml", false, "directml", matting_refusal, P::Auto},
      {"Auto ", false, "auto", matting_refusal, P::Auto},
      {"\xE3\x80\x80" "cpu\xC2\xA0", false, "cpu", matting_refusal, P::Auto},  // ideographic and no-break spaces
      {"gpu", false, unsupported("gpu"), matting_refusal, P::DirectMl},
      {"GPU", false, unsupported("gpu"), matting_refusal, P::DirectMl},
      {"", false, unsupported(""), matting_refusal, P::Auto},
      {" Cuda ", false, unsupported("cuda"), matting_refusal, P::Auto},
  };
  TempFolder root("ml-preference");
  const fs::path cpu = cpu_runtime_library(root.path());
  const fs::path directml = directml_runtime_library(root.path());
  // The DirectML path is returned only if a file is there, so without this step the rows that ask
  // for that build would get the CPU path.
  ASSERT_TRUE(ambrisa::ml::testing::install_runtime_library(root.path(), kDirectMlRuntimeFolder));

  for (const ReaderCase& c : cases) {
    // The view points into c.raw, which outlives the calls below. Both branches need the same
    // optional type, hence the explicit conversion.
    const std::optional<std::string_view> raw = c.raw ? std::optional<std::string_view>(*c.raw) : std::nullopt;
    // The quotes make leading and trailing blanks visible in a failure message.
    const std::string label = c.raw ? "\"" + *c.raw + "\"" : "unset";
    EXPECT_EQ(choose_runtime_library(cpu, raw), c.asks_for_directml_build ? directml : cpu) << label;
    EXPECT_EQ(outcome(parse_denoise_preference(raw)), c.denoise) << label;
    EXPECT_EQ(outcome(parse_matting_preference(raw)), c.matting) << label;
    EXPECT_EQ(parse_status_preferred_provider(raw), c.status) << label;
  }
}

TEST(ExecutionPreference, DirectMlBuildIsTakenOnlyWhenItIsAFile) {
  TempFolder root("ml-library-choice");
  const fs::path cpu = cpu_runtime_library(root.path());
  EXPECT_EQ(choose_runtime_library(cpu, "directml"), cpu);  // nothing there
  // A folder at the library's path shows that mere existence is not enough; the choice has to find
  // a file.
  fs::create_directories(directml_runtime_library(root.path()));  // a folder by that name
  EXPECT_EQ(choose_runtime_library(cpu, "directml"), cpu);
  // A bare file name has no runtime root: kept as given.
  EXPECT_EQ(choose_runtime_library("libonnxruntime.so.1", "directml"), fs::path("libonnxruntime.so.1"));
}

TEST(ExecutionPreference, LibraryNamesOfThisSystem) {
  EXPECT_EQ(cpu_runtime_library("/rt"), fs::path("/rt/onnxruntime/libonnxruntime.so.1"));
  EXPECT_EQ(directml_runtime_library("/rt"), fs::path("/rt/onnxruntime-directml/libonnxruntime.so.1"));
  EXPECT_EQ(session_provider_name(SessionProvider::DirectMl), "directml");
  EXPECT_EQ(session_provider_name(SessionProvider::Cpu), "cpu");
}

// ---- the once-per-process load, one child process per case ----
//
// The child is this test program re-run with only the disabled test below.
// It runs the steps in AMBRISA_ML_TEST_CHILD_STEPS (separated by '|') and
// prints one line per step:
//   load:<path>        resolve with that CPU library path: "ok <library loaded>" or "error <message>"
//   env:<value>        set the preference ("env:" with nothing unsets it): no line
//   session:<model>    open a matting-style session with the matting reader's
//                      choice: "ok <provider>" or "error <message>"
//   race:<n>:<path>    n threads resolve at once: "ok <n> agree" when all agree

std::string resolve_line(const fs::path& library) {
  // The path given here is just a request. The answer printed comes from loaded_onnx_runtime(), so
  // it shows the library the process really uses, which may be the DirectML build or the one from
  // an earlier call.
  auto resolved = resolve_onnx_execution_provider(library);
  if (!resolved) return "error " + resolved.error().message();
  return "ok " + loaded_onnx_runtime()->library.string();
}

// The DISABLED_ prefix keeps this out of an ordinary run, where loading a library would fix the
// outcome for the tests that share the process. The parent test turns it on by flag and selects it
// by name, so renaming it means changing that filter too.
TEST(OnnxRuntimeChild, DISABLED_RunSteps) {
  const char* steps = std::getenv("AMBRISA_ML_TEST_CHILD_STEPS");
  ASSERT_NE(steps, nullptr);
  std::stringstream all(steps);
  std::string step;
  // Splitting is on every '|', so a path used in a step must not contain that character.
  while (std::getline(all, step, '|')) {
    // Only the first colon separates verb and argument: "race:8:/x" gives the verb race and the
    // argument "8:/x", which is split again below.
    const auto colon = step.find(':');
    const std::string verb = step.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (verb == "load") {
      std::printf("%s\n", resolve_line(arg).c_str());
    } else if (verb == "env") {
      // An empty argument unsets the variable, so a step cannot set it to an empty string; a case
      // needing that would have to use the child's starting environment.
      if (arg.empty()) ::unsetenv("AMBRISA_ONNX_EXECUTION_PROVIDER");
      else ::setenv("AMBRISA_ONNX_EXECUTION_PROVIDER", arg.c_str(), 1);
    } else if (verb == "session") {
      // Read again at each session step, so an env step before it changes the provider asked for
      // even though the loaded library stays the same. A refused value ends the child through the
      // assertion.
      auto preference = matting_preference_from_env();
      ASSERT_TRUE(preference);
      // The callback builds the session for whichever provider it is told to try. With the
      // variable unset the cases expect a CPU session in the end, while an explicit directml is
      // expected to give the DirectML error and no fallback.
      auto session = open_with_provider_choice(*preference, "Portrait matting DirectML unavailable, using CPU: {}",
                                               [&](bool directml) {
                                                 return create_onnx_session(
                                                     arg, {4, 1, directml},
                                                     {"failed to create matting session: {}",
                                                      "failed to configure matting session: {}",
                                                      "failed to configure matting session: {}",
                                                      "portrait matting DirectML provider: {}",
                                                      "failed to load matting model: {}"});
                                               });
      // The strings are temporaries, but they live until the end of the full expression, so their
      // c_str() pointers stay valid during the printf call.
      std::printf("%s\n", session ? ("ok " + std::string(session_provider_name(session->provider()))).c_str()
                                  : ("error " + session.error().message()).c_str());
    } else if (verb == "race") {
      const auto second = arg.find(':');
      const int n = std::stoi(arg.substr(0, second));
      const fs::path library = arg.substr(second + 1);
      // Sized before the threads start, so the vector is not reallocated while they run. Each
      // thread writes its own element, which is why no lock is needed.
      std::vector<std::string> lines(static_cast<std::size_t>(n));
      std::vector<std::thread> threads;
      // The index is captured by value because the loop changes it; the rest is captured by
      // reference and stays alive until the joins below.
      for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { lines[static_cast<std::size_t>(i)] = resolve_line(library); });
      for (auto& t : threads) t.join();
      bool agree = true;
      // Agreement also requires success, so eight equal error lines do not count. Otherwise the
      // first line is printed, and that differs from the expected "ok 8 agree".
      for (const auto& line : lines) agree = agree && line == lines[0] && line.starts_with("ok ");
      std::printf("%s\n", agree ? ("ok " + std::to_string(n) + " agree").c_str() : lines[0].c_str());
    }
  }
  // Standard output is fully buffered when it goes to a pipe, so this pushes out the step lines
  // before the test returns.
  std::fflush(stdout);
}

// One child process and what it should print. The name serves only to identify the case in failure
// messages.
struct ChildCase {
  std::string name;
  std::optional<std::string> preference;  // at the child's start
  bool directml_build;                    // onnxruntime-directml/ present under the root
  std::vector<std::string> steps;         // "{root}" and "{model}" are filled in
  // Besides the trailing "*", an entry "=N" asks for the same text as output line N, counted from
  // 1. Steps that print nothing, such as env, have no entry here.
  std::vector<std::string> expected;      // lines; a trailing "*" matches a prefix
};

// Replaces each occurrence and continues the search behind the inserted text, so a value that
// contains the key cannot cause an endless loop. With key "{root}" and value "/t/root0",
// "{root}/a" becomes "/t/root0/a" and the search goes on from position 8.
std::string fill(std::string text, const std::string& key, const std::string& value) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

TEST(OnnxRuntimeLoad, OutcomeOfTheFirstLoadHoldsForTheProcess) {
  const std::string cpu = "{root}/onnxruntime/libonnxruntime.so.1";
  const std::string dml = "{root}/onnxruntime-directml/libonnxruntime.so.1";
  const std::string missing = "{root}/absent/onnxruntime/libonnxruntime.so.1";
  // The star leaves the end of the message open, since that part depends on the path and on the
  // loader's own wording.
  const std::string load_failure = "error curation provider failed: failed to load ONNX Runtime: *";
  const std::string no_dml = "error curation provider failed: portrait matting DirectML provider: *";
  const std::vector<ChildCase> cases = {
      {"unset loads the CPU build", std::nullopt, true, {"load:" + cpu, "session:{model}"}, {"ok " + cpu, "ok cpu"}},
      {"cpu keeps the CPU build", "cpu", true, {"load:" + cpu}, {"ok " + cpu}},
      {"DIRECTML loads the DirectML build", "DIRECTML", true, {"load:" + cpu, "session:{model}"},
       {"ok " + dml, no_dml}},
      {"a library that is not ONNX Runtime", "cpu", false, {"load:/usr/lib/x86_64-linux-gnu/libz.so.1", "load:" + cpu},
       {"error curation provider failed: failed to load ONNX Runtime: /usr/lib/x86_64-linux-gnu/libz.so.1 has no "
        "OrtGetApiBase", "=1"}},
      {"auto loads the DirectML build", "auto", true, {"load:" + cpu}, {"ok " + dml}},
      {"DirectML without its build loads the CPU build", "DirectML", false, {"load:" + cpu}, {"ok " + cpu}},
      {"a leading blank is not recognised", " directml", true, {"load:" + cpu}, {"ok " + cpu}},
      {"gpu loads the CPU build", "gpu", true, {"load:" + cpu}, {"ok " + cpu}},
      {"a failed first load stays failed", "cpu", false,
       {"load:" + missing, "load:" + cpu, "session:{model}"}, {load_failure, "=1", "=1"}},
      {"a later path or preference changes nothing", "cpu", true,
       {"load:" + cpu, "env:directml", "load:" + missing, "session:{model}", "env:", "session:{model}"},
       {"ok " + cpu, "ok " + cpu, no_dml, "ok cpu"}},
      {"concurrent first callers share one load", std::nullopt, false, {"race:8:" + cpu}, {"ok 8 agree"}},
  };

  TempFolder dir("ml-load");
  // One model serves all cases. It lies outside the numbered roots, so no case's library set-up
  // touches it.
  auto model = ambrisa::ml::testing::make_named_graph(dir / "matting.onnx", {"input:float:1x3xHxW"}, {"output"});
  ASSERT_TRUE(model) << model.error();

  int index = 0;
  for (const ChildCase& c : cases) {
    // A separate root per case keeps a DirectML build installed for one case from being found by
    // the next.
    const fs::path root = dir / ("root" + std::to_string(index++));
    // The CPU build is installed in all cases, including those that ask for an absent path; there
    // it is the good library that a later load step names.
    ASSERT_TRUE(ambrisa::ml::testing::install_runtime_library(root));
    if (c.directml_build) {
      ASSERT_TRUE(ambrisa::ml::testing::install_runtime_library(root, kDirectMlRuntimeFolder));
    }

    std::string steps;
    // Both placeholders are filled before the child sees the steps, so it receives plain paths.
    // The separator goes in front of each step but the first.
    for (const std::string& s : c.steps) steps += (steps.empty() ? "" : "|") + fill(fill(s, "{root}", root.string()), "{model}", model->string());

    ambrisa::platform::ProcessRequest request;
    // On Linux this link leads to the program that is running, so the child is this test binary
    // wherever it was built.
    request.program = "/proc/self/exe";
    request.args = {"--gtest_also_run_disabled_tests", "--gtest_filter=OnnxRuntimeChild.DISABLED_RunSteps",
                    "--gtest_brief=1"};
    request.env_set = {{"AMBRISA_ML_TEST_CHILD_STEPS", steps}};
    // The variable is removed when the case wants it unset; otherwise a value from the tester's
    // own environment could reach the child and change the library choice.
    if (c.preference) request.env_set.emplace_back("AMBRISA_ONNX_EXECUTION_PROVIDER", *c.preference);
    else request.env_remove = {"AMBRISA_ONNX_EXECUTION_PROVIDER"};
    // Gives each child sixty seconds from its own start, since the deadline is computed inside the
    // loop.
    request.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto ran = ambrisa::platform::run_process(request);
    ASSERT_TRUE(ran) << ran.error().message;
    // A failed assertion in the child makes its exit code non-zero, so it stops here with the
    // child's output shown instead of as a puzzling line mismatch.
    ASSERT_EQ(ran->exit_code, 0) << c.name << "\n" << ran->stdout_bytes << ran->stderr_bytes;

    // The step lines come first; gtest's own summary follows them.
    std::vector<std::string> lines;
    std::stringstream out(ran->stdout_bytes);
    for (std::string line; std::getline(out, line);) {
      // Keeps the step lines by their prefixes and drops what gtest prints. For the six-step case
      // this leaves four lines, as its two env steps are silent.
      if (line.starts_with("ok ") || line.starts_with("error ")) lines.push_back(line);
    }
    // Must be an assertion: the loop below indexes c.expected by position in lines, and "=N"
    // entries look back into lines.
    ASSERT_EQ(lines.size(), c.expected.size()) << c.name << "\n" << ran->stdout_bytes;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string want = fill(c.expected[i], "{root}", root.string());
      // For example "=1" gives 1 from stoi and compares with lines[0].
      if (want.starts_with("=")) {
        // The same line as an earlier step.
        EXPECT_EQ(lines[i], lines[static_cast<std::size_t>(std::stoi(want.substr(1))) - 1]) << c.name;
      } else if (want.ends_with("*")) {
        want.pop_back();
        EXPECT_TRUE(lines[i].starts_with(want)) << c.name << ": " << lines[i];
      } else {
        EXPECT_EQ(lines[i], want) << c.name;
      }
    }
  }
}

}  // namespace
