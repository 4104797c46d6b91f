/*
 * Builds a pet pack on disk and returns its paths and pins. The queries travel to the generator
 * script as one JSON argument, the two graphs are hashed after they are written, and the same
 * digests go into both the pins and the receipt. A failed link or script run ends the build with
 * its message.
 */
#include "support/pet_standins.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/semantic_standins.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::ml::testing {

std::expected<PetStandinRoot, std::string> make_pet_standin_root(const std::filesystem::path& root,
                                                                 const std::vector<PetStandinQuery>& queries,
                                                                 const std::string& profile_version,
                                                                 int identity_values) {
  PetStandinRoot out{root, pet_runtime_paths(root), {}};
  if (auto installed = install_runtime_library(root); !installed) return std::unexpected(installed.error());
  std::filesystem::create_directories(out.paths.detector_model.parent_path());
  std::filesystem::create_directories(out.paths.identity_model.parent_path());
  // Starts as an array so that an empty query list gives "[]" and not "null". A default query
  // becomes the row [0.5,0.5,0.5,0.5,17,2.0].
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& q : queries) rows.push_back({q.cx, q.cy, q.width, q.height, q.coco_class, q.logit});
  auto detector = make_standin_model("pet_standin.py", out.paths.detector_model, {"detector", rows.dump()});
  if (!detector) return std::unexpected(detector.error());
  auto identity =
      make_standin_model("pet_standin.py", out.paths.identity_model, {"identity", std::to_string(identity_values)});
  if (!identity) return std::unexpected(identity.error());
  // The order must match the fields of PetModelPins, detector before identity; the receipt below
  // reads them by name.
  out.pins = {file_sha256(out.paths.detector_model), file_sha256(out.paths.identity_model)};
  const nlohmann::json receipt{{"license", "Apache-2.0"},
                               {"detector", {{"sha256", out.pins.detector_sha256}, {"name", "rf-detr-nano"}}},
                               {"recognizer", {{"sha256", out.pins.identity_sha256}}},
                               {"profileVersion", profile_version}};
  std::ofstream(out.paths.receipt, std::ios::binary) << receipt.dump();
  return out;
}

}  // namespace ambrisa::ml::testing
