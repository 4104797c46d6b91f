#pragma once

// What lies on disk of each model pack: the per-file states against the
// catalogue's pins, the capabilities a pack gives once installed, and the
// execution providers this computer offers and the user prefers.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/model_packs.hpp"

namespace ambrisa::ml {

// Files whose digest matched, by path, size and modification time, so that an
// unchanged file is not hashed again.
class VerifiedModelFiles {
 public:
  bool verified(const std::filesystem::path& path, std::uint64_t size, std::filesystem::file_time_type modified);
  void remember(const std::filesystem::path& path, std::uint64_t size, std::filesystem::file_time_type modified);

 private:
  struct Seen {
    std::uint64_t size = 0;
    std::filesystem::file_time_type modified;
  };
  std::mutex mutex_;
  std::map<std::filesystem::path, Seen> seen_;
};

// The pack's files in catalogue order with their states, and the install rule
// applied. A file that exists but cannot be read fails with its I/O error.
std::expected<ModelPackStatus, MlError> model_pack_status(const ModelPackCatalogue& catalogue,
                                                          const std::filesystem::path& runtime_root, ModelPack pack,
                                                          VerifiedModelFiles& verified);

// Whether the LaMa manifest names the DirectML graph and the graph is present
// with its pinned digest (asked through the memo, so an unchanged graph is
// hashed once).
bool lama_directml_graph_verified(const ModelPackCatalogue& catalogue, const std::filesystem::path& runtime_root,
                                  VerifiedModelFiles& verified);

// What the pack can do once installed, in a fixed order.
std::vector<std::string_view> model_pack_capabilities(ModelPack pack);

// "cpu", and "directml" after it when the DirectML build of ONNX Runtime lies
// under the runtime root.
std::vector<std::string> available_execution_providers(const std::filesystem::path& runtime_root);

// The user's preference from AMBRISA_ONNX_EXECUTION_PROVIDER, any letter
// case: "directml" for directml or gpu, "cpu", else "auto".
std::string execution_provider_preference_label(std::string_view variable_value);

}  // namespace ambrisa::ml
