/*
 * Reads the settings that say which special tokens surround a text, and stores them as an ordered
 * list of pieces. A piece is either a placeholder for the text or a group of tokens with their
 * ids. Templates and the fixed two-token processors end in this same form, and a sequence of
 * processors is reduced to at most one of them. An empty optional means that nothing is added,
 * while a malformed setting is an error.
 */
#include "tokenizer_parts.hpp"

namespace ambrisa::ml::tokenization {
namespace {

// Looks up a name used in a template and copies its ids and tokens side by side, ids[i] belonging
// to tokens[i]. One name may stand for several tokens, so both arrays must have the same length.
std::expected<TemplatePiece, std::string> special_piece(const Json& special_tokens,
                                                        const std::string& name,
                                                        std::uint32_t type_id) {
  const auto it = special_tokens.find(name);
  if (it == special_tokens.end() || !it->is_object()) {
    return std::unexpected("template names the special token " + name + " it does not define");
  }
  TemplatePiece piece;
  piece.type_id = type_id;
  const auto ids = it->find("ids");
  const auto tokens = it->find("tokens");
  if (ids == it->end() || !ids->is_array() || tokens == it->end() || !tokens->is_array() ||
      ids->size() != tokens->size()) {
    return std::unexpected("special token " + name + " needs ids and tokens of one length");
  }
  for (std::size_t i = 0; i < ids->size(); ++i) {
    if (!(*ids)[i].is_number_unsigned() || !(*tokens)[i].is_string()) {
      return std::unexpected("special token " + name + " has an invalid id or token");
    }
    piece.ids.push_back((*ids)[i].get<std::uint32_t>());
    piece.tokens.push_back((*tokens)[i].get<std::string>());
  }
  return piece;
}

std::expected<PostProcessor, std::string> template_processing(const Json& value) {
  const auto single = value.find("single");
  if (single == value.end() || !single->is_array()) {
    return std::unexpected("TemplateProcessing needs a single template");
  }
  const Json empty = Json::object();
  const auto specials_it = value.find("special_tokens");
  // Without a special_tokens field the empty object is used: a template of sequences alone still
  // loads, and one that names a token fails in special_piece. specials is a reference, so empty
  // must live until the loop ends.
  const Json& specials = specials_it != value.end() ? *specials_it : empty;
  PostProcessor out;
  for (const Json& entry : *single) {
    if (const auto special = entry.find("SpecialToken"); special != entry.end()) {
      const auto name = string_field(*special, "id");
      if (!name) return std::unexpected("template special token needs an id");
      const auto type_id = special->value("type_id", 0u);
      auto piece = special_piece(specials, *name, type_id);
      if (!piece) return std::unexpected(piece.error());
      out.single.push_back(std::move(*piece));
    } else if (const auto sequence = entry.find("Sequence"); sequence != entry.end()) {
      TemplatePiece piece;
      // The sequence's own id isn't read; whatever it is called, it marks the place of the text.
      piece.is_sequence = true;
      piece.type_id = sequence->value("type_id", 0u);
      out.single.push_back(std::move(piece));
    } else {
      return std::unexpected("template entries must be a SpecialToken or a Sequence");
    }
  }
  return out;
}

// BERT and RoBERTa processors frame one text with their two tokens.
std::expected<PostProcessor, std::string> framing(const Json& value) {
  // Expects the token first and its id second, as in ["[CLS]", 101]; the reverse order is an
  // error.
  auto token_of = [&](const char* key) -> std::expected<TemplatePiece, std::string> {
    const auto it = value.find(key);
    if (it == value.end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_string() ||
        !(*it)[1].is_number_unsigned()) {
      return std::unexpected(std::string("post-processor needs its ") + key + " token and id");
    }
    TemplatePiece piece;
    piece.tokens.push_back((*it)[0].get<std::string>());
    piece.ids.push_back((*it)[1].get<std::uint32_t>());
    return piece;
  };
  auto cls = token_of("cls");
  if (!cls) return std::unexpected(cls.error());
  auto sep = token_of("sep");
  if (!sep) return std::unexpected(sep.error());
  PostProcessor out;
  // The order of these pushes is the order of the frame: cls, the text, sep.
  out.single.push_back(std::move(*cls));
  TemplatePiece sequence;
  sequence.is_sequence = true;
  out.single.push_back(std::move(sequence));
  out.single.push_back(std::move(*sep));
  return out;
}

}  // namespace

std::size_t PostProcessor::added_tokens() const {
  std::size_t count = 0;
  // Sequence pieces hold no ids and count as zero. A start token, the text and an end token give 1
  // + 0 + 1 = 2.
  for (const TemplatePiece& piece : single) count += piece.ids.size();
  return count;
}

std::expected<std::optional<PostProcessor>, std::string> read_post_processor(const Json& value) {
  if (value.is_null()) return std::optional<PostProcessor>{};
  const auto type = string_field(value, "type");
  if (!type) return std::unexpected("post-processor must be an object with a type");
  if (*type == "TemplateProcessing" || *type == "BertProcessing" || *type == "RobertaProcessing") {
    auto processor = *type == "TemplateProcessing" ? template_processing(value) : framing(value);
    if (!processor) return std::unexpected(processor.error());
    return std::optional<PostProcessor>(std::move(*processor));
  }
  // Contributes no special tokens, so the result is the same as for null.
  if (*type == "ByteLevel") return std::optional<PostProcessor>{};
  if (*type == "Sequence") {
    const auto it = value.find("processors");
    if (it == value.end() || !it->is_array()) {
      return std::unexpected("Sequence post-processor must list its processors");
    }
    std::optional<PostProcessor> out;
    for (const Json& member : *it) {
      auto processor = read_post_processor(member);
      if (!processor) return processor;
      if (!*processor) continue;
      // The result has room for one processor: ByteLevel followed by TemplateProcessing gives the
      // template, while two templates are an error.
      if (out) return std::unexpected("more than one post-processor adds special tokens");
      out = std::move(*processor);
    }
    return out;
  }
  return std::unexpected("unsupported post-processor " + *type);
}

}  // namespace ambrisa::ml::tokenization
