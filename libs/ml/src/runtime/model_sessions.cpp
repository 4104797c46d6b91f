/*
 * Keeps a table of per-model recipes and opens ONNX sessions from it. A recipe joins the session
 * settings, the error texts for each setup step, the line printed on a fallback to CPU and the
 * tensor names the graph must have. open_model_session is the full path: it picks a provider,
 * creates the session and then checks the names. create_model_session does the creation alone, and
 * the face and YuNet helpers call it directly with CPU.
 */
#include "ambrisa/ml/model_sessions.hpp"

#include <array>

namespace ambrisa::ml {

namespace {

// Makes one check per output name, all sharing the same text. The {} stays in that text until
// check_graph_names fills in the name that is missing.
std::vector<GraphNameCheck> outputs(std::initializer_list<std::string_view> names, std::string_view text) {
  std::vector<GraphNameCheck> checks;
  for (std::string_view name : names) checks.push_back({GraphSide::Output, std::string(name), std::string(text)});
  return checks;
}

// Rows must follow the order of the SessionModel enumerators, because session_recipe uses the
// enumerator's value as the index and does not compare the model stored in the row. A row out of
// place would give one model the settings and texts of another.
const std::array<SessionRecipe, 8>& recipes() {
  // Built once, on first use, and kept until the program exits, so references to its rows stay
  // valid. Rows that may not use DirectML leave the DirectML text and the fallback line empty,
  // since those steps are not reached for them. A thread count of nullopt leaves the runtime's
  // default in place.
  static const std::array<SessionRecipe, 8> table = {{
      {SessionModel::RawNind,
       {4, 1, false},
       true,
       {"RawNIND session: {}", "RawNIND threads: {}", "RawNIND inter threads: {}", "RawNIND DirectML provider: {}",
        "RawNIND model: {}"},
       "RawNIND DirectML unavailable, using CPU: {}",
       {{GraphSide::Input, "input", "RawNIND graph has no input tensor"},
        {GraphSide::Output, "output", "RawNIND graph has no output tensor"}}},
      {SessionModel::PortraitMatting,
       {4, 1, false},
       true,
       {"failed to create matting session: {}", "failed to configure matting session: {}",
        "failed to configure matting session: {}", "portrait matting DirectML provider: {}",
        "failed to load matting model: {}"},
       "Portrait matting DirectML unavailable, using CPU: {}",
       {{GraphSide::Input, "input", "portrait matting graph is missing input"},
        {GraphSide::Output, "output", "portrait matting graph is missing output"}}},
      {SessionModel::SamEncoder,
       {4, 1, false},
       false,
       {"failed to create SAM encoder: {}", "failed to configure SAM encoder: {}",
        "failed to configure SAM encoder: {}", "", "failed to load SAM encoder: {}"},
       "",
       outputs({"image_embed", "high_res_feats_0", "high_res_feats_1"}, "SAM encoder output {} is missing")},
      {SessionModel::SamDecoder,
       {4, 1, false},
       false,
       {"failed to create SAM decoder: {}", "failed to configure SAM decoder: {}",
        "failed to configure SAM decoder: {}", "", "failed to load SAM decoder: {}"},
       "",
       outputs({"masks", "iou_predictions"}, "SAM decoder output {} is missing")},
      {SessionModel::FaceIdentity,
       {2, std::nullopt, false},
       false,
       {"failed to create face session: {}", "failed to configure face session: {}", "", "",
        "failed to load face model: {}"},
       "",
       {}},
      {SessionModel::YuNet,
       {2, std::nullopt, false},
       false,
       {"failed to create YuNet session: {}", "failed to configure YuNet session: {}", "", "",
        "failed to load YuNet model: {}"},
       "",
       {}},
      {SessionModel::RealPlksrX2,
       {4, 1, false},
       true,
       {"RealPLKSR x2 session: {}", "RealPLKSR x2 threads: {}", "RealPLKSR x2 inter threads: {}",
        "RealPLKSR x2 DirectML provider: {}", "RealPLKSR x2 model: {}"},
       "RealPLKSR x2 DirectML unavailable, using CPU: {}",
       {{GraphSide::Input, "input", "RealPLKSR x2 graph is missing input/output"},
        {GraphSide::Output, "output", "RealPLKSR x2 graph is missing input/output"}}},
      {SessionModel::RealPlksrX4,
       {4, 1, false},
       true,
       {"RealPLKSR x4 session: {}", "RealPLKSR x4 threads: {}", "RealPLKSR x4 inter threads: {}",
        "RealPLKSR x4 DirectML provider: {}", "RealPLKSR x4 model: {}"},
       "RealPLKSR x4 DirectML unavailable, using CPU: {}",
       {{GraphSide::Input, "input", "RealPLKSR x4 graph is missing input/output"},
        {GraphSide::Output, "output", "RealPLKSR x4 graph is missing input/output"}}},
  }};
  return table;
}

}  // namespace

// The model must have a row in the table, as the index is not checked against its size.
const SessionRecipe& session_recipe(SessionModel model) { return recipes()[static_cast<std::size_t>(model)]; }

std::expected<OnnxSession, MlError> create_model_session(SessionModel model, const std::filesystem::path& path,
                                                         bool directml) {
  const SessionRecipe& recipe = session_recipe(model);
  // A copy, because the recipe is shared by all sessions and the provider choice belongs to this
  // one.
  SessionSettings settings = recipe.settings;
  // The recipe has the last word: asking for DirectML with SamEncoder gives a CPU session and no
  // error.
  settings.directml = directml && recipe.may_use_directml;
  return create_onnx_session(path, settings, recipe.texts);
}

std::expected<OnnxSession, MlError> open_model_session(SessionModel model, const std::filesystem::path& path,
                                                       ExecutionProviderPreference preference) {
  const SessionRecipe& recipe = session_recipe(model);
  // For a CPU-only model the preference is ignored, even an explicit DirectMl. For the others the
  // builder may be called twice under Auto, first with DirectML and then without.
  auto session = recipe.may_use_directml
                     ? open_with_provider_choice(preference, recipe.fallback_line,
                                                 [&](bool directml) { return create_model_session(model, path, directml); })
                     : create_model_session(model, path, false);
  if (!session) return session;
  // The names are checked after the provider choice is settled, so a graph with the wrong tensors
  // is an error and does not set off the CPU fallback.
  if (auto checked = check_graph_names(*session, recipe.name_checks); !checked) {
    return std::unexpected(checked.error());
  }
  return session;
}

// The graph name check is skipped here, which loses nothing while this recipe's list of checks is
// empty; the same holds for YuNet.
std::expected<OnnxSession, MlError> create_face_session(const std::filesystem::path& path) {
  return create_model_session(SessionModel::FaceIdentity, path, false);
}

std::expected<OnnxSession, MlError> create_yunet_session(const std::filesystem::path& path) {
  return create_model_session(SessionModel::YuNet, path, false);
}

}  // namespace ambrisa::ml
