/*
 * Signs HTTP requests with AWS Signature Version 4. sign() writes the request as one canonical
 * text, hashes that into a string to sign, and signs it with a key derived from the secret, date,
 * region and service. The result also carries the intermediate texts beside the finished
 * Authorization value. The caller must send the same query, date and headers it had signed, which
 * is why the query and date builders are callable on their own.
 */
#include "ambrisa/library/sigv4.hpp"
#include "ambrisa/platform/sha256.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include "text_format.hpp"

#include "http.hpp"

namespace ambrisa::library::sigv4 {

namespace {

// The signature format wants lower-case digits; byte 0xAF becomes "af".
std::string to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  return out;
}

// Returns the 32 raw bytes, not hex. They may include zero bytes, so the string's length counts,
// and the result can serve as the next key.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &size);
  return std::string(reinterpret_cast<char*>(out), size);
}

std::string trim_spaces(std::string_view value) {
  // Leading and trailing spaces removed, inner runs of spaces collapsed to one.
  std::string out;
  // A blank is held back until another character follows, so leading and trailing ones vanish. A
  // tab counts as a space: " a \t b " becomes "a b".
  bool space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
    } else {
      if (space) out.push_back(' ');
      space = false;
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// UTC, as eight date digits, "T", six time digits and "Z". sign() takes its date from the first
// eight characters.
std::string amz_date_now() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  for (const auto& [name, value] : query) {
    encoded.emplace_back(storage::http::uri_encode(name, false), storage::http::uri_encode(value, false));
  }
  // Sorted after encoding, since the standard orders the encoded names and then the values.
  // "prefix=x" and "list-type=2" come out as "list-type=2&prefix=x".
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out.push_back('&');
    out += name + "=" + value;
  }
  return out;
}

Signature sign(const Request& request, const Credentials& credentials, std::string_view region,
               std::string_view service, std::string_view amz_date) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    // tolower is undefined for negative values, hence the cast through unsigned char.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers.emplace_back(std::move(lower), trim_spaces(value));
  }
  std::sort(headers.begin(), headers.end());
  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, value] : headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!signed_headers.empty()) signed_headers.push_back(';');
    signed_headers += name;
  }
  Signature out;
  // Header lines already end in a newline, so the extra one makes the blank line the format
  // requires. The path goes in as given and must already be encoded.
  out.canonical_request = request.method + "\n" + request.path + "\n" + canonical_query(request.query) + "\n" +
                          canonical_headers + "\n" + signed_headers + "\n" + request.payload_sha256;
  std::string date(amz_date.substr(0, 8));
  std::string scope = detail::text_format("{}/{}/{}/aws4_request", date, region, service);
  out.string_to_sign =
      detail::text_format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, scope, platform::sha256_hex(out.canonical_request));
  // The output of one step is the key of the next, so the order is fixed. The final key holds for
  // one date, region and service.
  std::string key = hmac("AWS4" + credentials.secret_access_key, date);
  key = hmac(key, region);
  key = hmac(key, service);
  key = hmac(key, "aws4_request");
  std::string raw = hmac(key, out.string_to_sign);
  out.signature = to_hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  out.authorization = detail::text_format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                  credentials.access_key_id, scope, signed_headers, out.signature);
  return out;
}

}  // namespace ambrisa::library::sigv4
