/*
 * Makes distinct, real JPEG files for tests and installs one as an asset's cached preview. The
 * vips tool runs once per process to make a base image, and each call to the image builder splices
 * its own comment segment into a copy, so images differ in bytes but not in picture. Storing
 * writes the file first and then the database row that points to it.
 */
#include "worker_test_images.hpp"

#include <fstream>
#include <iterator>
#include <mutex>

#include "ambrisa/library/thumbnails.hpp"
#include "ambrisa/platform/process.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace corbrin::testing {
namespace {

// One small black JPEG per test program, made once.
const std::string& base_jpeg() {
  static std::once_flag once;
  static std::string bytes;
  std::call_once(once, [] {
    const auto file = std::filesystem::temp_directory_path() /
                      ("corbrin-test-" + ambrisa::platform::Uuid::random_v4().to_string() + ".jpg");
    ambrisa::platform::ProcessRequest request{.program = "vips", .args = {"black", file.string(), "16", "16"}};
    auto ran = ambrisa::platform::run_process(request);
    // A failed run leaves the bytes empty, and the once flag still counts as used, so there is no
    // second try and every later image is empty too.
    if (!ran || ran->exit_code != 0) return;
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  });
  return bytes;
}

}  // namespace

std::string test_jpeg(const std::string& marker, std::size_t size) {
  const std::string& base = base_jpeg();
  if (base.size() < 2) return {};
  // A JPEG segment length counts its own two bytes but not the FF FE before it, high byte first: a
  // 5-byte marker gives 7, written as 00 07. The field has 16 bits, so a marker may have at most
  // 65,533 bytes.
  const std::size_t length = marker.size() + 2;
  std::string segment = "\xff\xfe";
  segment.push_back(static_cast<char>(length >> 8));
  segment.push_back(static_cast<char>(length & 0xff));
  segment += marker;
  // The first two bytes are the start-of-image code, which must stay in front; the comment goes
  // directly after it.
  std::string out = base.substr(0, 2) + segment + base.substr(2);
  if (out.size() < size) out.resize(size, '\0');
  return out;
}

bool store_preview(const ambrisa::db::Pool& pool, const std::filesystem::path& cache_root, const std::string& asset,
                   const std::string& blob, const std::string& bytes) {
  const auto file = ambrisa::library::thumbnail_cache_path(cache_root, blob, ambrisa::library::ThumbnailTier::Preview);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return false;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) return false;
  }
  auto conn = pool.acquire();
  if (!conn) return false;
  // A second preview for the same asset replaces the first one's row instead of failing on the
  // duplicate key.
  auto done = (*conn)->execute(
      "INSERT INTO thumbnail_artifacts (asset_id, tier, cache_path, byte_length, source_blob_hash) "
      "VALUES ($1, 'preview', $2, $3, $4) ON CONFLICT (asset_id, tier) DO UPDATE SET cache_path = EXCLUDED.cache_path, "
      "byte_length = EXCLUDED.byte_length, source_blob_hash = EXCLUDED.source_blob_hash",
      {asset, file.string(), static_cast<std::int64_t>(bytes.size()), blob});
  return done.has_value();
}

}  // namespace corbrin::testing
