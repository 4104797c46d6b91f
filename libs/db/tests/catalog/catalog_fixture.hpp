#pragma once

// A fresh migrated catalog per test with small helpers that seed rows.

#include "ambrisa/db/db.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace ambrisa::db::catalog::testing {

struct AssetSpec {
  std::string media_kind = "image";
  std::string timeline_at = "2024-05-01 12:00:00+00";
  bool metadata = true;
  std::string mime_type = "image/jpeg";
  std::optional<std::string> camera_make{};
  std::optional<std::string> camera_model{};
  std::optional<std::string> lens_model{};
  std::optional<int> iso{};
  std::optional<double> latitude{};
  std::optional<double> longitude{};
  int rating = 0;
  bool favorite = false;
  bool archived = false;
  bool trashed = false;
  std::string pick_state = "unflagged";
  std::string color_label{};
  std::string file_state = "discovered";
  // Where the file lies; a fresh path when empty.
  std::string relative_path{};
};

class CatalogTest : public ::testing::Test {
 protected:
  const Pool& pool() { return db_.pool(); }

  // Runs a statement of the test; fails the test when the server refuses it.
  QueryResult sql(std::string_view text, const Params& params = {});
  std::int64_t count(std::string_view text, const Params& params = {});

  Uuid make_space();
  Uuid make_source(const Uuid& space, const std::string& root, std::optional<std::string> display_name = {});
  Uuid make_library(const Uuid& space, const std::string& name);
  Uuid make_device(const Uuid& space, const std::string& name, bool revoked = false);
  Uuid make_asset(const Uuid& space, const Uuid& source, const AssetSpec& spec = {});
  // Links one more file of the source to the asset.
  void add_file(const Uuid& source, const Uuid& asset, const std::string& relative_path,
                const std::string& state = "discovered");
  std::string blob_of(const Uuid& asset);
  Uuid make_model_profile(const Uuid& space, const std::string& capability);
  // A detected face of the asset's current original under the profile.
  void make_face(const Uuid& space, const Uuid& asset, const Uuid& profile, int face_index);
  // Saves revisions 1 to `revisions` of the asset's edit document (made for its original).
  void save_revisions(const Uuid& space, const Uuid& asset, const Uuid& document, int revisions);

 private:
  testsupport::MigratedDatabase db_;
  int next_file_ = 0;
};

}  // namespace ambrisa::db::catalog::testing
