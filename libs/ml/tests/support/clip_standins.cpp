/*
 * Writes a tiny vocabulary and merges file from constants, so tokenizer tests can predict each id
 * by hand. The entry point serialises the vocabulary as JSON, writes both files under the given
 * folder and returns their paths.
 */
#include "support/clip_standins.hpp"

#include <nlohmann/json.hpp>

#include <fstream>

namespace ambrisa::ml::testing {

namespace {

// Standalone (the models bench builds this file without the rest of the test support).
void write_text(const std::filesystem::path& path, const std::string& text) {
  // An ofstream does not create folders, and its state is not checked here, so without this a
  // missing folder would leave no file and no error.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

ClipTokenizerFiles write_clip_tokenizer_files(const std::filesystem::path& folder) {
  const nlohmann::json vocab = {
      {"a", 1},         {"c", 2},         {"t", 3},         {"s", 4},          {"o", 5},          {"f", 6},
      {"p", 7},         {"h", 8},         {"'", 9},         {"!", 10},         {"2", 11},         {"0", 12},
      {"4", 13},        {"a</w>", 20},    {"t</w>", 21},    {"s</w>", 22},     {"o</w>", 23},     {"f</w>", 24},
      {"!</w>", 25},    {"2</w>", 26},    {"0</w>", 27},    {"4</w>", 28},     {"ca", 30},        {"cat</w>", 31},
      {"of</w>", 32},   {"ph", 33},       {"pho", 34},      {"to</w>", 35},    {"photo</w>", 36}, {"'s</w>", 37},
      {"!!</w>", 38},   {"\xC3\x83", 40}, {"\xC2\xA9</w>", 41}, {"\xC3\x83\xC2\xA9</w>", 42},
      {"<|startoftext|>", 90}, {"<|endoftext|>", 91}};
  ClipTokenizerFiles files{folder / "vocab.json", folder / "merges.txt"};
  write_text(files.vocabulary, vocab.dump());
  // In BPE, earlier lines merge first. photo goes p h to ph, ph o to pho, t o</w> to to</w>, then
  // pho to</w> to photo</w>, id 36.
  write_text(files.merges,
             "#version: 0.2\nc a\nca t</w>\no f</w>\np h\nph o\nt o</w>\npho to</w>\n' s</w>\n! !</w>\n"
             "\xC3\x83 \xC2\xA9</w>\n");
  return files;
}

}  // namespace ambrisa::ml::testing
