// Writing edit documents and their recipe hashes, against nlohmann's dump of
// the same document (a tree written with no rules) and that dump's SHA-256.

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "ambrisa/editing/read.hpp"
#include "ambrisa/editing/recipe_hash.hpp"
#include "ambrisa/editing/write.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "editing_timing.hpp"

namespace ambrisa::bench {

// Times the writing and the recipe hash of one document against nlohmann's dump of the same text.
// The text is read into our records and into a tree once, before any clock starts, so reading is
// not part of any figure; a text that the reader rejects ends the process.
void measure_writing(const char* label, const std::string& text, int repeats) {
  auto document = editing::read_edit_document(text);
  if (!document) {
    std::fprintf(stderr, "bench editing: %s\n", document.error().text().c_str());
    std::exit(1);
  }
  const nlohmann::json tree = nlohmann::json::parse(text);
  std::size_t written = 0;
  // Adds up the dump sizes and is tested below, so the result of every dump is used and the work
  // cannot be dropped as dead code.
  std::size_t sink = 0;
  const double ours = median_seconds(
      [&] {
        auto out = editing::write_edit_document(*document);
        if (!out) std::exit(1);
        written = out->size();
      },
      9, repeats);
  const double dump = median_seconds([&] { sink += tree.dump().size(); }, 9, repeats);
  const double hash = median_seconds(
      [&] {
        auto out = editing::edit_recipe_hash(*document);
        if (!out) std::exit(1);
      },
      9, repeats);
  const double dump_hash = median_seconds([&] { (void)platform::sha256_hex(tree.dump()); }, 9, repeats);
  // Both MB/s figures divide the size of our output, not of the dump, so they differ only by time.
  const double mb = static_cast<double>(written) / 1e6;
  if (sink == 0) std::exit(1);
  std::printf("BENCH editing.write_%s %.1f MB/s\n", label, mb / ours);
  std::printf("BENCH editing.nlohmann_dump_%s %.1f MB/s\n", label, mb / dump);
  std::printf("BENCH editing.write_%s_ratio %.3f x\n", label, ours / dump);
  std::printf("BENCH editing.recipe_hash_%s %.0f hashes/s\n", label, 1.0 / hash);
  std::printf("BENCH editing.nlohmann_dump_sha256_%s %.0f hashes/s\n", label, 1.0 / dump_hash);
  // Time over time: below 1 our hash is faster, although the two lines above count hashes per
  // second.
  std::printf("BENCH editing.recipe_hash_%s_ratio %.3f x\n", label, hash / dump_hash);
}

}  // namespace ambrisa::bench
