#pragma once

// Preview images for the worker protocol tests: real JPEG files made by the
// vips tool, placed where the thumbnail cache keeps an asset's preview.
#include <cstddef>
#include <filesystem>
#include <string>

#include "ambrisa/db/pool.hpp"

namespace corbrin::testing {

// A real JPEG with `marker` in a comment segment, padded after its end with
// zero bytes up to `size` bytes when that is larger.
std::string test_jpeg(const std::string& marker, std::size_t size = 0);

// Writes the bytes as the preview thumbnail of the asset's original `blob`
// under `cache_root` and records its row. False when a step failed.
bool store_preview(const ambrisa::db::Pool& pool, const std::filesystem::path& cache_root, const std::string& asset,
                   const std::string& blob, const std::string& bytes);

}  // namespace corbrin::testing
