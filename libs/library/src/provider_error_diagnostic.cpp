// The developer's form of a storage-provider error: the case's name and its
// fields on one line, for the server's failure lines that name an error's
// case instead of its readable message.
#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "ambrisa/library/errors.hpp"
#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::library {
namespace {

using Kind = ProviderError::Kind;

// Code points shown as an escape although they are valid: the combining
// marks (which would join the quote before them) and the invisible format
// characters.
bool shown_escaped(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x00ad, 0x00ad}, {0x0300, 0x036f}, {0x0483, 0x0489}, {0x0591, 0x05bd}, {0x0610, 0x061a},
      {0x061c, 0x061c}, {0x064b, 0x065f}, {0x1ab0, 0x1aff}, {0x1dc0, 0x1dff}, {0x200b, 0x200f},
      {0x2028, 0x202e}, {0x2060, 0x2064}, {0x2066, 0x206f}, {0x20d0, 0x20ff}, {0xfe00, 0xfe0f},
      {0xfe20, 0xfe2f}, {0xfeff, 0xfeff}, {0xfff9, 0xfffb}, {0xe0000, 0xe0fff},
  };
  for (const auto& [low, high] : kRanges) {
    if (c >= low && c <= high) return true;
  }
  return false;
}

void append_hex(std::string& out, const char* prefix, unsigned long value, const char* suffix) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%lx", value);
  out += prefix;
  out += digits;
  out += suffix;
}

// The text between double quotes with its special characters escaped; a
// byte that is not valid UTF-8 shows as \x and its two hexadecimal digits.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t at = 0;
  while (at < text.size()) {
    const auto point = platform::decode_utf8(text, at);
    if (!point) {
      char byte[8];
      std::snprintf(byte, sizeof byte, "\\x%02x", static_cast<unsigned char>(text[at]));
      out += byte;
      ++at;
      continue;
    }
    const char32_t c = point->value;
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (shown_escaped(c)) {
          append_hex(out, "\\u{", static_cast<unsigned long>(c), "}");
        } else {
          out.append(text.substr(at, point->length));
        }
    }
    at += point->length;
  }
  out += '"';
  return out;
}

std::string_view io_kind_name(int code) {
  switch (code) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ETIMEDOUT: return "TimedOut";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOSPC: return "StorageFull";
    case EROFS: return "ReadOnlyFilesystem";
    case EWOULDBLOCK: return "WouldBlock";
    case EPIPE: return "BrokenPipe";
    default: return "Uncategorized";
  }
}

// The I/O error of the case Io: the system's code, its kind and its message,
// or, for an error the program made with its own text, that text.
std::string io_form(const ProviderError& e) {
  if (e.io_code) {
    return "Os { code: " + std::to_string(e.io_code.value()) + ", kind: " +
           std::string(io_kind_name(e.io_code.value())) + ", message: " + quoted(e.io_code.message()) + " }";
  }
  return "Custom { kind: Other, error: " + quoted(e.text) + " }";
}

std::string unnamed(std::string_view name, const std::string& field) { return std::string(name) + "(" + field + ")"; }

std::string named(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out = std::string(name) + " { ";
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) out += ", ";
    first = false;
    out.append(key);
    out += ": ";
    out += value;
  }
  return out + " }";
}

}  // namespace

std::string ProviderError::diagnostic() const {
  const std::string kind_name(provider_kind_display(provider));
  switch (kind) {
    case Kind::NotConfigured: return "NotConfigured";
    case Kind::CredentialUnavailable: return "CredentialUnavailable";
    case Kind::InvalidSourcePath: return unnamed("InvalidSourcePath", quoted(text));
    case Kind::InvalidReplica: return "InvalidReplica";
    case Kind::FeatureDisabled: return unnamed("FeatureDisabled", kind_name);
    case Kind::UnsupportedProvider: return unnamed("UnsupportedProvider", quoted(text));
    case Kind::InvalidConfiguration:
      return named("InvalidConfiguration", {{"provider", kind_name}, {"reason", quoted(text)}});
    case Kind::InvalidProvider: return named("InvalidProvider", {{"provider", quoted(label)}, {"reason", quoted(text)}});
    case Kind::Missing: return named("Missing", {{"provider", quoted(label)}, {"location", quoted(text)}});
    case Kind::SourceMissing: return unnamed("SourceMissing", quoted(text));
    case Kind::SourceOffline: return unnamed("SourceOffline", quoted(text));
    case Kind::UnsupportedOperation:
      return named("UnsupportedOperation", {{"provider", quoted(label)}, {"operation", quoted(text)}});
    case Kind::DestinationExists: return unnamed("DestinationExists", quoted(text));
    case Kind::ReplicaCollision: return named("ReplicaCollision", {{"location", quoted(text)}});
    case Kind::HashMismatch: return named("HashMismatch", {{"expected", quoted(label)}, {"actual", quoted(text)}});
    case Kind::RangeTooLarge: return named("RangeTooLarge", {{"maximum", std::to_string(first)}});
    case Kind::RangeNotSatisfiable:
      return named("RangeNotSatisfiable", {{"offset", std::to_string(first)}, {"length", std::to_string(second)}});
    case Kind::IncompleteRead:
      return named("IncompleteRead", {{"expected", std::to_string(first)}, {"actual", std::to_string(second)}});
    case Kind::Io: return unnamed("Io", io_form(*this));
    case Kind::Provider: return unnamed("Provider", quoted(text));
  }
  return "Provider(" + quoted(text) + ")";
}

}  // namespace ambrisa::library
