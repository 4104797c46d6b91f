/*
 * Splits a word into vocabulary tokens by merging neighbouring symbols, and builds that model from
 * its JSON settings. Tokenizing first makes one symbol per character or fallback byte, then joins
 * neighbours in order of merge rank, and last writes out the symbols still alive. The reader loads
 * the vocabulary before the merges, because merges are stored as ids looked up there. An id that
 * reaches the output must have an entry in the reverse map, so the vocabulary, that map and the
 * merges have to be changed together.
 */
#include "tokenizer_parts.hpp"

#include <cstdio>
#include <queue>

namespace ambrisa::ml::tokenization {
namespace {

// Packs both ids into one 64-bit number, so different pairs give different packed values: (1, 2)
// gives 0x100000002 and (2, 1) gives 0x200000001. The cast must come before the shift, as shifting
// a 32-bit value by 32 is undefined.
struct PairHash {
  std::size_t operator()(const std::pair<std::uint32_t, std::uint32_t>& pair) const {
    return std::hash<std::uint64_t>{}((static_cast<std::uint64_t>(pair.first) << 32) | pair.second);
  }
};

struct Merge {
  std::uint32_t rank;
  std::uint32_t merged_id;
};

// A node of a linked list kept inside a vector: previous and next are indexes, with -1 for no
// neighbour. Symbols merged away stay in place with alive set to false, so the indexes held by
// queued candidates remain valid.
struct Symbol {
  std::uint32_t id;
  int previous;
  int next;
  bool alive;
};

struct Candidate {
  std::uint32_t rank;
  int left;
  int right;
  std::uint32_t left_id;
  std::uint32_t right_id;
  std::uint32_t merged_id;
  // Used through std::greater, which makes the priority queue a min-heap: the lowest rank comes
  // out first, then the lowest left index.
  bool operator>(const Candidate& other) const {
    return rank != other.rank ? rank > other.rank : left > other.left;
  }
};

class BpeModel final : public Model {
 public:
  Vocabulary vocabulary;
  // Keyed by id: ids may be sparse and as large as 2^32 - 1, so a table
  // indexed by id could need far more memory than the vocabulary.
  std::unordered_map<std::uint32_t, std::string> tokens_by_id;
  std::unordered_map<std::pair<std::uint32_t, std::uint32_t>, Merge, PairHash> merges;
  std::optional<std::string> unk_token;
  std::string continuing_subword_prefix;
  std::string end_of_word_suffix;
  bool fuse_unk = false;
  bool byte_fallback = false;
  bool ignore_merges = false;

  std::expected<void, std::string> tokenize(std::string_view word,
                                            std::vector<Token>& out) const override {
    if (word.empty()) return {};
    // With ignore_merges set, a word that is itself a token is returned whole, looked up without
    // prefix or suffix. A word not found that way still goes through the merges below.
    if (ignore_merges) {
      if (const auto it = vocabulary.find(std::string(word)); it != vocabulary.end()) {
        out.push_back({it->second, it->first});
        return {};
      }
    }
    std::vector<Symbol> symbols;
    if (auto made = initial_symbols(word, symbols); !made) return made;
    merge_symbols(symbols);
    for (const Symbol& symbol : symbols) {
      // The reverse lookup finds each id, because symbol ids come from the vocabulary, either
      // directly or as a merged id.
      if (symbol.alive) out.push_back({symbol.id, tokens_by_id.at(symbol.id)});
    }
    return {};
  }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
    const auto it = vocabulary.find(std::string(token));
    if (it == vocabulary.end()) return std::nullopt;
    return it->second;
  }

  std::size_t size() const override { return vocabulary.size(); }

 private:
  void push_symbol(std::vector<Symbol>& symbols, std::uint32_t id) const {
    const int index = static_cast<int>(symbols.size());
    symbols.push_back({id, index - 1, index + 1, true});
  }

  // One symbol per character (with the prefix on all but the first and the
  // suffix on the last); unknown characters become their bytes' tokens when
  // the vocabulary has them all, else the unknown token, else are dropped.
  std::expected<void, std::string> initial_symbols(std::string_view word,
                                                   std::vector<Symbol>& symbols) const {
    const std::vector<std::string_view> characters = utf8_characters(word);
    std::optional<std::uint32_t> unk_id;
    if (unk_token) unk_id = token_to_id(*unk_token);
    bool previous_unknown = false;
    for (std::size_t i = 0; i < characters.size(); ++i) {
      std::string text;
      if (i > 0) text = continuing_subword_prefix;
      text.append(characters[i]);
      // A one-character word gets the suffix but not the prefix. With prefix "##", "cat" is looked
      // up as "c", "##a" and "##t".
      if (i + 1 == characters.size()) text += end_of_word_suffix;
      if (const auto id = token_to_id(text)) {
        push_symbol(symbols, *id);
        previous_unknown = false;
        continue;
      }
      // Bytes are looked up without prefix or suffix: a character with the bytes C3 A9 needs both
      // "<0xC3>" and "<0xA9>". One missing name ends the loop early, the sizes then differ, and
      // none of the byte tokens is used.
      if (byte_fallback) {
        std::vector<std::uint32_t> byte_ids;
        for (const char c : characters[i]) {
          char name[8];
          std::snprintf(name, sizeof name, "<0x%02X>", static_cast<unsigned char>(c));
          const auto id = token_to_id(name);
          if (!id) break;
          byte_ids.push_back(*id);
        }
        if (byte_ids.size() == characters[i].size()) {
          for (const std::uint32_t id : byte_ids) push_symbol(symbols, id);
          previous_unknown = false;
          continue;
        }
      }
      if (unk_token) {
        if (!unk_id) return std::unexpected("unknown token " + *unk_token + " is not in the vocabulary");
        // With fuse_unk a run of unknown characters gives one unknown token; a known character or
        // a byte fallback ends the run.
        if (!(fuse_unk && previous_unknown)) push_symbol(symbols, *unk_id);
        previous_unknown = true;
      }
    }
    if (!symbols.empty()) symbols.back().next = -1;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      symbols[i].previous = static_cast<int>(i) - 1;
      symbols[i].next = i + 1 < symbols.size() ? static_cast<int>(i + 1) : -1;
    }
    return {};
  }

  // Queues the merge of the symbol at left with its next neighbour. A negative left, the last
  // symbol and a pair without a merge are ignored, so callers can pass a previous link unchecked.
  void push_candidate(std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>>& queue,
                      const std::vector<Symbol>& symbols, int left) const {
    if (left < 0) return;
    const int right = symbols[static_cast<std::size_t>(left)].next;
    if (right < 0) return;
    const std::uint32_t left_id = symbols[static_cast<std::size_t>(left)].id;
    const std::uint32_t right_id = symbols[static_cast<std::size_t>(right)].id;
    const auto it = merges.find({left_id, right_id});
    if (it == merges.end()) return;
    queue.push({it->second.rank, left, right, left_id, right_id, it->second.merged_id});
  }

  // Merges the pair of lowest rank again and again (the leftmost among equal
  // ranks) until no adjacent pair has a merge.
  void merge_symbols(std::vector<Symbol>& symbols) const {
    // With merges (a, b) at rank 0 and (ab, ab) at rank 1, "abab" queues the pairs at 0 and 2. The
    // first joins symbols 0 and 1; the second joins 2 and 3, then queues (ab, ab) through its
    // previous link, which leaves one symbol at index 0.
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) push_candidate(queue, symbols, static_cast<int>(i));
    while (!queue.empty()) {
      const Candidate top = queue.top();
      queue.pop();
      Symbol& left = symbols[static_cast<std::size_t>(top.left)];
      // Entries stay queued when a neighbour merges, so outdated ones are dropped here. Testing
      // alive is not enough: a merged symbol keeps its index but has a new id, so the link and
      // both ids must still match too.
      if (!left.alive || left.next != top.right || left.id != top.left_id) continue;
      Symbol& right = symbols[static_cast<std::size_t>(top.right)];
      if (!right.alive || right.id != top.right_id) continue;
      left.id = top.merged_id;
      left.next = right.next;
      right.alive = false;
      // The symbol after the removed one must point back to left, or a later merge there would
      // look for new pairs at a dead symbol.
      if (right.next >= 0) symbols[static_cast<std::size_t>(right.next)].previous = top.left;
      push_candidate(queue, symbols, left.previous);
      push_candidate(queue, symbols, top.left);
    }
  }
};

std::expected<std::pair<std::string, std::string>, std::string> read_merge(const Json& entry) {
  if (entry.is_string()) {
    const std::string text = entry.get<std::string>();
    // The search starts at index 1, so the first token may begin with a space: " a b" gives " a"
    // and "b".
    const std::size_t space = text.find(' ', 1);
    if (space == std::string::npos || text.find(' ', space + 1) != std::string::npos) {
      return std::unexpected("merge \"" + text + "\" is not two tokens separated by a space");
    }
    return std::pair{text.substr(0, space), text.substr(space + 1)};
  }
  if (entry.is_array() && entry.size() == 2 && entry[0].is_string() && entry[1].is_string()) {
    return std::pair{entry[0].get<std::string>(), entry[1].get<std::string>()};
  }
  return std::unexpected("a merge must be a text or a pair of texts");
}

}  // namespace

std::expected<Vocabulary, std::string> read_vocabulary(const Json& value) {
  if (!value.is_object()) return std::unexpected("model vocabulary must be an object");
  Vocabulary out;
  out.reserve(value.size());
  for (const auto& [token, id] : value.items()) {
    // Negative and fractional ids fail the type test. Reading 64 bits lets an id above 32 bits be
    // refused instead of cut off.
    if (!id.is_number_unsigned() || id.get<std::uint64_t>() > UINT32_MAX) {
      return std::unexpected("vocabulary id of " + token + " must be an unsigned integer");
    }
    out.emplace(token, id.get<std::uint32_t>());
  }
  return out;
}

std::expected<std::unique_ptr<Model>, std::string> read_bpe_model(const Json& value) {
  auto model = std::make_unique<BpeModel>();
  const auto vocab_it = value.find("vocab");
  if (vocab_it == value.end()) return std::unexpected("BPE model needs a vocab");
  auto vocabulary = read_vocabulary(*vocab_it);
  if (!vocabulary) return std::unexpected(vocabulary.error());
  model->vocabulary = std::move(*vocabulary);
  model->tokens_by_id.reserve(model->vocabulary.size());
  for (const auto& [token, id] : model->vocabulary) model->tokens_by_id[id] = token;

  model->unk_token = string_field(value, "unk_token");
  model->continuing_subword_prefix = string_field(value, "continuing_subword_prefix").value_or("");
  model->end_of_word_suffix = string_field(value, "end_of_word_suffix").value_or("");
  model->fuse_unk = bool_field(value, "fuse_unk", false);
  model->byte_fallback = bool_field(value, "byte_fallback", false);
  model->ignore_merges = bool_field(value, "ignore_merges", false);

  const auto merges_it = value.find("merges");
  if (merges_it != value.end() && !merges_it->is_null()) {
    if (!merges_it->is_array()) return std::unexpected("BPE merges must be an array");
    const std::size_t prefix_length = model->continuing_subword_prefix.size();
    std::uint32_t rank = 0;
    for (const Json& entry : *merges_it) {
      auto merge = read_merge(entry);
      if (!merge) return std::unexpected(merge.error());
      const auto& [first, second] = *merge;
      const auto first_id = model->token_to_id(first);
      const auto second_id = model->token_to_id(second);
      // The merged token drops the second part's continuation prefix.
      std::string merged = first;
      // With prefix "##", "a" and "##b" give "ab". An empty prefix matches any text and removes
      // nothing.
      merged.append(second.starts_with(model->continuing_subword_prefix) ? second.substr(prefix_length)
                                                                        : second);
      const auto merged_id = model->token_to_id(merged);
      if (!first_id || !second_id || !merged_id) {
        return std::unexpected("merge \"" + first + " " + second + "\" uses a token missing from the vocabulary");
      }
      // try_emplace keeps the first entry of a repeated pair, and with it the lower rank. The rank
      // still goes up for the repeat, so it stays equal to the position in the list.
      model->merges.try_emplace({*first_id, *second_id}, Merge{rank, *merged_id});
      ++rank;
    }
  }
  return model;
}

}  // namespace ambrisa::ml::tokenization
