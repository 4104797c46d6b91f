/*
 * Turns text into token ids through a pipeline that is described by a JSON document or handed over
 * ready-built. Text is cut at raw added tokens, the stretches between them are normalized and cut
 * again at normalized added tokens, and what remains is pre-tokenized and passed to the model.
 * Encoding then truncates, applies the post-processor template and pads, in that order, so the
 * length limit covers the special tokens too. The pipeline sits in a shared const Impl, while
 * truncation and padding are held by the Tokenizer itself. Failures come back as std::expected
 * errors, and JSON exceptions are converted before loading returns.
 */
#include "ambrisa/ml/tokenizer.hpp"
#include "ambrisa/platform/utf8.hpp"

#include "tokenizer_parts.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ambrisa::ml {

using tokenization::Json;

namespace {

// Text that bypasses the model and maps straight to one id. When normalized is set, content holds
// the normalized spelling, because it is compared with text that has been through the normalizer.
struct AddedToken {
  std::uint32_t id = 0;
  std::string content;
  // Rejects a match that touches a word character on either side, so "cat" is not cut out of
  // "cats".
  bool single_word = false;
  // lstrip and rstrip widen the cut over neighbouring whitespace, which then appears neither in
  // the plain text nor in the token's text.
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
};

// Added tokens of one kind (matched on the raw or on the normalized text),
// grouped by first byte, longest first.
struct AddedTokenIndex {
  std::unordered_map<char, std::vector<AddedToken>> by_first_byte;

  void add(AddedToken token) {
    // An empty content has no first byte to file under, and a zero-length match would never move
    // split_on_added forward. Normalizing may leave a content empty, so the check belongs here.
    if (token.content.empty()) return;
    by_first_byte[token.content.front()].push_back(std::move(token));
  }
  void sort() {
    for (auto& [first, tokens] : by_first_byte) {
      // split_on_added takes the first hit in a bucket, so this order makes the longest token win:
      // for "<a>bc", "<a>b" is tried before "<a>". Equal lengths keep their insertion order. Call
      // this after the last add.
      std::stable_sort(tokens.begin(), tokens.end(), [](const AddedToken& a, const AddedToken& b) {
        return a.content.size() > b.content.size();
      });
    }
  }
  [[nodiscard]] bool empty() const { return by_first_byte.empty(); }
};

// Either plain text still to be tokenized or, when added is set, a finished token with text left
// empty.
struct Segment {
  std::string text;
  std::optional<tokenization::Token> added;
  // Set for plain text at offset 0 of the whole input; tokens_of hands it on to the pre-tokenizer.
  bool at_text_start = false;
};

bool word_character_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return false;
  // Walks back over UTF-8 continuation bytes (10xxxxxx) to the lead byte: for pos 2 after "é" (C3
  // A9), start moves from 1 to 0.
  std::size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return tokenization::is_word_character(tokenization::next_code_point(text, start));
}

bool word_character_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  return tokenization::is_word_character(tokenization::next_code_point(text, pos));
}

// Returns where the whitespace ending at pos begins, going back one code point at a time and not
// past floor. The caller passes the end of the last cut, so the range cannot reach back into a
// token already emitted.
std::size_t whitespace_run_before(std::string_view text, std::size_t pos, std::size_t floor) {
  while (pos > floor) {
    std::size_t start = pos - 1;
    while (start > floor && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // next_code_point advances its argument, so a copy is decoded and start stays on the
    // character's first byte.
    std::size_t probe = start;
    if (!tokenization::is_unicode_whitespace(tokenization::next_code_point(text, probe))) break;
    pos = start;
  }
  return pos;
}

std::size_t whitespace_run_after(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    std::size_t probe = pos;
    if (!tokenization::is_unicode_whitespace(tokenization::next_code_point(text, probe))) break;
    // probe now stands just past the whitespace character, so pos moves on by its full byte
    // length.
    pos = probe;
  }
  return pos;
}

// Cuts a text at every added token (leftmost, then longest), keeping the
// text between them as plain segments.
std::vector<Segment> split_on_added(std::string_view text, const AddedTokenIndex& index,
                                    bool at_text_start) {
  std::vector<Segment> out;
  std::size_t plain_start = 0;
  std::size_t pos = 0;
  // Emits the text between the last cut and end. Adjacent tokens leave nothing between them, so no
  // empty plain segment arises. plain_start is 0 only until the first cut, which limits the start
  // mark to text before it.
  auto flush = [&](std::size_t end) {
    if (end > plain_start) {
      out.push_back({std::string(text.substr(plain_start, end - plain_start)), std::nullopt,
                     at_text_start && plain_start == 0});
    }
  };
  // With no tokens to look for, the loop is skipped and the last flush returns the text whole.
  while (pos < text.size() && !index.empty()) {
    const auto bucket = index.by_first_byte.find(text[pos]);
    const AddedToken* match = nullptr;
    if (bucket != index.by_first_byte.end()) {
      for (const AddedToken& token : bucket->second) {
        // compare clamps its range to the end of the text, so a token longer than the remainder
        // simply differs.
        if (text.compare(pos, token.content.size(), token.content) != 0) continue;
        // A rejected token does not end the search; shorter ones in the bucket still get their
        // turn.
        if (token.single_word && (word_character_before(text, pos) ||
                                  word_character_at(text, pos + token.content.size()))) {
          continue;
        }
        match = &token;
        break;
      }
    }
    if (match == nullptr) {
      // Steps over whole characters so matches are tried at character starts. The fallback of 1
      // keeps the loop moving on a byte that cannot lead a sequence.
      const std::size_t length = tokenization::utf8_sequence_length(static_cast<unsigned char>(text[pos]));
      pos += length == 0 ? 1 : length;
      continue;
    }
    std::size_t begin = pos;
    std::size_t end = pos + match->content.size();
    // With both strip flags on "<s>", the text "a <s> b" matches at 2 to 5 and widens to 1 to 6,
    // leaving the plain segments "a" and "b".
    if (match->lstrip) begin = whitespace_run_before(text, begin, plain_start);
    if (match->rstrip) end = whitespace_run_after(text, end);
    flush(begin);
    out.push_back({std::string(), tokenization::Token{match->id, match->content}, false});
    plain_start = end;
    pos = end;
  }
  flush(text.size());
  return out;
}

// Starts from the defaults of TruncationParams. A max_length or stride that is missing, negative
// or not an integer leaves its default in place, while an unknown strategy or direction name is an
// error.
std::expected<TruncationParams, std::string> read_truncation(const Json& value) {
  TruncationParams out;
  if (!value.is_object()) return std::unexpected("truncation must be an object");
  if (const auto it = value.find("max_length"); it != value.end() && it->is_number_unsigned()) {
    out.max_length = it->get<std::size_t>();
  }
  if (const auto it = value.find("stride"); it != value.end() && it->is_number_unsigned()) {
    out.stride = it->get<std::size_t>();
  }
  const std::string strategy = tokenization::string_field(value, "strategy").value_or("LongestFirst");
  if (strategy == "LongestFirst") out.strategy = TruncationStrategy::longest_first;
  else if (strategy == "OnlyFirst") out.strategy = TruncationStrategy::only_first;
  else if (strategy == "OnlySecond") out.strategy = TruncationStrategy::only_second;
  else return std::unexpected("unsupported truncation strategy " + strategy);
  const std::string direction = tokenization::string_field(value, "direction").value_or("Right");
  if (direction == "Right") out.direction = TruncationDirection::right;
  else if (direction == "Left") out.direction = TruncationDirection::left;
  else return std::unexpected("unsupported truncation direction " + direction);
  return out;
}

std::expected<PaddingParams, std::string> read_padding(const Json& value) {
  PaddingParams out;
  if (!value.is_object()) return std::unexpected("padding must be an object");
  if (const auto it = value.find("strategy"); it != value.end()) {
    // contains must come first, because operator[] on a const JSON object requires the key to
    // exist. {"Fixed": 128} sets fixed_length to 128; BatchLongest leaves it unset, and encode
    // then starts from the text's own token count.
    if (it->is_object() && it->contains("Fixed") && (*it)["Fixed"].is_number_unsigned()) {
      out.fixed_length = (*it)["Fixed"].get<std::size_t>();
    } else if (!(it->is_string() && it->get<std::string>() == "BatchLongest")) {
      return std::unexpected("padding strategy must be BatchLongest or Fixed");
    }
  }
  const std::string direction = tokenization::string_field(value, "direction").value_or("Right");
  if (direction == "Right") out.direction = PaddingDirection::right;
  else if (direction == "Left") out.direction = PaddingDirection::left;
  else return std::unexpected("unsupported padding direction " + direction);
  if (const auto it = value.find("pad_to_multiple_of"); it != value.end() && it->is_number_unsigned()) {
    // Zero counts as no multiple, since encode takes a remainder by this value.
    if (it->get<std::size_t>() > 0) out.pad_to_multiple_of = it->get<std::size_t>();
  }
  // value() falls back to 0 for a missing key but throws on a wrong type such as a string;
  // from_json catches that and reports it.
  out.pad_id = value.value("pad_id", 0u);
  out.pad_type_id = value.value("pad_type_id", 0u);
  out.pad_token = tokenization::string_field(value, "pad_token").value_or("[PAD]");
  return out;
}

}  // namespace

// The pipeline that encoding reads. An empty normalizer or pre_tokenizer means that step is
// skipped, but model must be set, because tokens_of and the lookups dereference it unchecked.
struct Tokenizer::Impl {
  AddedTokenIndex raw_added;
  AddedTokenIndex normalized_added;
  // Keyed by the content as written in the JSON, before any normalization, so lookups use the
  // original spelling.
  std::unordered_map<std::string, std::uint32_t> added_ids;
  tokenization::Normalizer normalizer;
  tokenization::PreTokenizer pre_tokenizer;
  std::unique_ptr<tokenization::Model> model;
  std::optional<tokenization::PostProcessor> post_processor;

  // Number of tokens to reserve for the template; 0 when the caller wants none or there is no
  // post-processor.
  [[nodiscard]] std::size_t added_by_template(bool add_special_tokens) const {
    return add_special_tokens && post_processor ? post_processor->added_tokens() : 0;
  }

  // Produces the text's tokens in reading order, without template tokens. Raw added tokens are cut
  // out first, so the normalizer cannot alter them. Empty text yields no segments and thus an
  // empty list, and the first model error ends the whole call.
  std::expected<std::vector<tokenization::Token>, std::string> tokens_of(std::string_view text) const {
    std::vector<tokenization::Token> out;
    for (Segment& raw : split_on_added(text, raw_added, true)) {
      if (raw.added) {
        out.push_back(std::move(*raw.added));
        continue;
      }
      std::string normalized = normalizer ? normalizer(std::move(raw.text)) : std::move(raw.text);
      // The second cut passes on the start mark of its raw segment, so text after a raw token is
      // not taken for the start of the input.
      for (Segment& segment : split_on_added(normalized, normalized_added, raw.at_text_start)) {
        if (segment.added) {
          out.push_back(std::move(*segment.added));
          continue;
        }
        // Without a pre-tokenizer, the whole segment reaches the model as one piece.
        std::vector<std::string> pieces{std::move(segment.text)};
        if (pre_tokenizer) pieces = pre_tokenizer(std::move(pieces), segment.at_text_start);
        for (const std::string& piece : pieces) {
          if (auto done = model->tokenize(piece, out); !done) return std::unexpected(done.error());
        }
      }
    }
    return out;
  }
};

Tokenizer::Tokenizer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

// Builds the parts in dependency order: the normalizer must be in place before the added tokens
// are read, because normalized ones are passed through it. The first part that cannot be read ends
// loading with its message.
std::expected<Tokenizer, TokenizerError> Tokenizer::from_json(std::string_view text) {
  auto fail = [](std::string message) { return std::unexpected(TokenizerError{std::move(message)}); };
  try {
    const Json root = Json::parse(text.begin(), text.end());
    if (!root.is_object()) return fail("tokenizer file must hold a JSON object");
    auto impl = std::make_shared<Impl>();
    // Treats an absent key like an explicit null. The reference points into root or to the static
    // null, so it must not outlive root.
    auto member = [&](const char* key) -> const Json& {
      static const Json null_value;
      const auto it = root.find(key);
      return it == root.end() ? null_value : *it;
    };

    const auto model = root.find("model");
    if (model == root.end()) return fail("tokenizer file has no model");
    auto read = tokenization::read_model(*model);
    if (!read) return fail(read.error());
    impl->model = std::move(*read);

    auto normalizer = tokenization::read_normalizer(member("normalizer"));
    if (!normalizer) return fail(normalizer.error());
    impl->normalizer = std::move(*normalizer);
    auto pre_tokenizer = tokenization::read_pre_tokenizer(member("pre_tokenizer"));
    if (!pre_tokenizer) return fail(pre_tokenizer.error());
    impl->pre_tokenizer = std::move(*pre_tokenizer);
    auto post_processor = tokenization::read_post_processor(member("post_processor"));
    if (!post_processor) return fail(post_processor.error());
    impl->post_processor = std::move(*post_processor);

    const Json& added = member("added_tokens");
    if (!added.is_null() && !added.is_array()) return fail("added_tokens must be an array");
    // The conditional yields a temporary array, which the range-for keeps alive through the loop;
    // a null member gives no iterations.
    for (const Json& entry : added.is_array() ? added : Json::array()) {
      if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_number_unsigned() ||
          !tokenization::string_field(entry, "content")) {
        return fail("every added token needs an id and a content");
      }
      AddedToken token;
      token.id = entry["id"].get<std::uint32_t>();
      token.content = entry["content"].get<std::string>();
      token.single_word = tokenization::bool_field(entry, "single_word", false);
      token.lstrip = tokenization::bool_field(entry, "lstrip", false);
      token.rstrip = tokenization::bool_field(entry, "rstrip", false);
      const bool special = tokenization::bool_field(entry, "special", false);
      // Unless stated otherwise, special tokens match the raw text and the others match the
      // normalized text.
      token.normalized = tokenization::bool_field(entry, "normalized", !special);
      // Runs before content is normalized or moved away. emplace keeps the first id when a content
      // occurs twice, in line with the stable order in the index.
      impl->added_ids.emplace(token.content, token.id);
      if (token.normalized) {
        if (impl->normalizer) token.content = impl->normalizer(token.content);
        impl->normalized_added.add(std::move(token));
      } else {
        impl->raw_added.add(std::move(token));
      }
    }
    impl->raw_added.sort();
    impl->normalized_added.sort();

    // From here on the pipeline is const; truncation and padding are set on the Tokenizer.
    Tokenizer out(std::move(impl));
    if (const Json& truncation = member("truncation"); !truncation.is_null()) {
      auto params = read_truncation(truncation);
      if (!params) return fail(params.error());
      out.truncation_ = *params;
    }
    if (const Json& padding = member("padding"); !padding.is_null()) {
      auto params = read_padding(padding);
      if (!params) return fail(params.error());
      out.padding_ = std::move(*params);
    }
    return out;
  } catch (const Json::exception& error) {
    return fail(std::string("invalid tokenizer JSON: ") + error.what());
  }
}

// Takes ownership of ready-made parts, whose model must not be null. No added tokens are
// registered, so text goes to the normalizer uncut, and truncation and padding are not set here.
Tokenizer Tokenizer::from_parts(tokenization::TokenizerParts parts) {
  auto impl = std::make_shared<Impl>();
  impl->normalizer = std::move(parts.normalizer);
  impl->pre_tokenizer = std::move(parts.pre_tokenizer);
  impl->model = std::move(parts.model);
  impl->post_processor = std::move(parts.post_processor);
  return Tokenizer(std::move(impl));
}

std::expected<Tokenizer, TokenizerError> Tokenizer::from_file(const std::filesystem::path& path) {
  // Binary mode keeps the bytes exactly as stored, without newline translation.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(TokenizerError{"failed to open " + path.string() + ": " + std::strerror(errno)});
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return std::unexpected(TokenizerError{"failed to read " + path.string() + ": " + std::strerror(errno)});
  }
  // An empty file gets this far and is reported as invalid JSON by the parser.
  return from_json(text.str());
}

// Checks against the template's full token count, since encode may be asked to add it. With
// max_length 8 and 2 added tokens, 6 remain for text and stride may be 0 to 5. On error the
// previous setting stays; nullopt turns truncation off.
std::expected<void, TokenizerError> Tokenizer::set_truncation(std::optional<TruncationParams> params) {
  if (params) {
    const std::size_t added = impl_->added_by_template(true);
    // Must precede the stride check, whose unsigned subtraction would wrap if max_length were
    // below added.
    if (params->max_length <= added) {
      return std::unexpected(TokenizerError{"truncation to " + std::to_string(params->max_length) +
                                            " tokens leaves no room beside " + std::to_string(added) +
                                            " special tokens"});
    }
    if (params->stride >= params->max_length - added) {
      return std::unexpected(TokenizerError{"truncation stride " + std::to_string(params->stride) +
                                            " must be smaller than the " +
                                            std::to_string(params->max_length - added) +
                                            " tokens left for the text"});
    }
  }
  truncation_ = params;
  return {};
}

void Tokenizer::set_padding(std::optional<PaddingParams> params) { padding_ = std::move(params); }

const std::optional<TruncationParams>& Tokenizer::truncation() const { return truncation_; }
const std::optional<PaddingParams>& Tokenizer::padding() const { return padding_; }

std::expected<Encoding, TokenizerError> Tokenizer::encode(std::string_view text,
                                                          bool add_special_tokens) const {
  // Later steps decode code points on the assumption of valid UTF-8, so bad input is refused
  // before any of them runs.
  if (!platform::is_valid_utf8(text)) {
    return std::unexpected(TokenizerError{"text is not valid UTF-8"});
  }
  auto tokens = impl_->tokens_of(text);
  if (!tokens) return std::unexpected(TokenizerError{tokens.error()});

  if (truncation_) {
    const std::size_t added = impl_->added_by_template(add_special_tokens);
    // Loading stores truncation without the checks of set_truncation, so max_length can be at or
    // below added; room is then 0 instead of a wrapped subtraction.
    const std::size_t room = truncation_->max_length > added ? truncation_->max_length - added : 0;
    if (tokens->size() > room) {
      // The direction names the side that is cut. With 10 tokens and room for 6, right keeps the
      // first 6 and left drops the first 4.
      if (truncation_->direction == TruncationDirection::right) {
        tokens->resize(room);
      } else {
        tokens->erase(tokens->begin(), tokens->end() - static_cast<std::ptrdiff_t>(room));
      }
    }
  }

  Encoding out;
  // Appends to the four arrays together so they stay the same length and share one index per
  // token.
  auto push = [&out](std::uint32_t id, std::string token, std::uint32_t type_id) {
    out.ids.push_back(id);
    out.tokens.push_back(std::move(token));
    out.type_ids.push_back(type_id);
    out.attention_mask.push_back(1);
  };
  if (add_special_tokens && impl_->post_processor) {
    // The template fixes the order: a sequence piece inserts the text's tokens, any other piece
    // its own fixed ids. Empty text therefore still receives the special tokens.
    for (const tokenization::TemplatePiece& piece : impl_->post_processor->single) {
      if (piece.is_sequence) {
        for (tokenization::Token& token : *tokens) push(token.id, std::move(token.text), piece.type_id);
      } else {
        for (std::size_t i = 0; i < piece.ids.size(); ++i) push(piece.ids[i], piece.tokens[i], piece.type_id);
      }
    }
  } else {
    for (tokenization::Token& token : *tokens) push(token.id, std::move(token.text), 0);
  }

  if (padding_) {
    std::size_t target = padding_->fixed_length.value_or(out.ids.size());
    // Rounds up to the next multiple: 13 tokens with a multiple of 8 leave 5 over, so 3 are added
    // to reach 16. A fixed length is rounded the same way.
    if (padding_->pad_to_multiple_of && target % *padding_->pad_to_multiple_of != 0) {
      target += *padding_->pad_to_multiple_of - target % *padding_->pad_to_multiple_of;
    }
    // A target below the current length changes nothing; padding does not shorten an encoding.
    if (target > out.ids.size()) {
      const std::size_t count = target - out.ids.size();
      const bool right = padding_->direction == PaddingDirection::right;
      // Inserts on the same side in each array, which keeps them aligned; the mask gets 0 to set
      // padding apart from real tokens.
      auto pad = [&](auto& values, auto value) {
        values.insert(right ? values.end() : values.begin(), count, value);
      };
      pad(out.ids, padding_->pad_id);
      pad(out.tokens, padding_->pad_token);
      pad(out.type_ids, padding_->pad_type_id);
      pad(out.attention_mask, std::uint32_t{0});
    }
  }
  return out;
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  // Added tokens are looked up first, so their id wins when the model knows the same text.
  if (const auto it = impl_->added_ids.find(std::string(token)); it != impl_->added_ids.end()) {
    return it->second;
  }
  return impl_->model->token_to_id(token);
}

// Reports the model's own count; added_ids is not consulted.
std::size_t Tokenizer::vocabulary_size() const { return impl_->model->size(); }

}  // namespace ambrisa::ml
