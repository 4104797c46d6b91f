#pragma once

// A curation provider that only names its profiles, for the tests of code
// that reads a provider's name, version and profiles but never runs an
// analysis (queuing curation jobs, regrouping, planning backfills).
#include <string>
#include <utility>
#include <vector>

#include "ambrisa/ml/curation_provider.hpp"

namespace ambrisa::ml::testing {

class ProfileOnlyProvider final : public CurationProvider {
 public:
  explicit ProfileOnlyProvider(std::vector<ModelProfileDescriptor> profiles, std::string name = "test-profiles",
                               std::string version = "1")
      : profiles_(std::move(profiles)), name_(std::move(name)), version_(std::move(version)) {}
  std::string name() const override { return name_; }
  std::string version() const override { return version_; }
  std::vector<ModelProfileDescriptor> profiles() const override { return profiles_; }
  std::expected<CurationSignalBundle, MlError> analyze(const CurationAnalysisRequest&) override {
    return std::unexpected(MlError::message("not analysed in these tests"));
  }
  void release() override {}

 private:
  std::vector<ModelProfileDescriptor> profiles_;
  std::string name_;
  std::string version_;
};

}  // namespace ambrisa::ml::testing
