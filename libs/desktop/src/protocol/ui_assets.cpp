/*
 * Serves the embedded, Brotli-compressed UI files. The constructor indexes the given assets by
 * path; serve() checks the method, maps the root to /index.html, unpacks the file through
 * content() and takes its type from the extension. The index keeps pointers into the caller's
 * asset array, so that array must outlive the object.
 */
#include "ambrisa/desktop/protocol/ui_assets.hpp"

#include <brotli/decode.h>

namespace ambrisa::desktop::protocol {

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
  struct Kind {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".webp", "image/webp"}, {".jpg", "image/jpeg"}, {".ico", "image/x-icon"},
      {".woff2", "font/woff2"}, {".woff", "font/woff"}, {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  // The dot is part of each extension, so "a.mjs" does not match ".js" and the table order does
  // not matter. Matching is case-sensitive: "a.PNG" gets the general binary type.
  for (const Kind& kind : kinds)
    if (ends_with(path, kind.extension)) return kind.type;
  return "application/octet-stream";
}

UiAssets::UiAssets(std::span<const EmbeddedAsset> assets) {
  for (const EmbeddedAsset& asset : assets) by_path_.emplace(asset.path, &asset);
}

bool UiAssets::has(std::string_view path) const { return by_path_.contains(path == "/" ? "/index.html" : path); }

std::optional<std::string> UiAssets::content(std::string_view path) const {
  // The path is looked up as given, without the root mapping. Unknown and damaged files both give
  // nullopt, which is why serve() tests the index first to tell 404 from 500.
  auto it = by_path_.find(path);
  if (it == by_path_.end()) return std::nullopt;
  const EmbeddedAsset& asset = *it->second;
  std::string body(asset.size, '\0');
  // Holds the buffer's capacity on entry and the number of bytes written on return. A stream
  // longer than the recorded size fails to decode; a shorter one is caught by the comparison.
  std::size_t decoded = asset.size;
  if (BrotliDecoderDecompress(asset.compressed_size, asset.compressed, &decoded,
                              reinterpret_cast<std::uint8_t*>(body.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != asset.size)
    return std::nullopt;
  return body;
}

ProtocolResponse UiAssets::serve(const ProtocolRequest& request) const {
  if (request.method != "GET" && request.method != "HEAD") return error_response(405, "method not allowed");
  std::string_view path = request.path;
  if (path.empty() || path == "/") path = "/index.html";
  if (!by_path_.contains(path)) return error_response(404, "not found");
  std::optional<std::string> body = content(path);
  if (!body) return error_response(500, "stored file is damaged");

  ProtocolResponse response;
  // The length is taken before the body is moved out, so a HEAD reply carries the same headers as
  // GET with an empty body.
  response.headers = {{"Content-Type", std::string(content_type_for(path))},
                      {"Content-Length", std::to_string(body->size())},
                      {"Cache-Control", "no-cache"}};
  if (request.method == "GET") response.body = std::move(*body);
  return response;
}

}  // namespace ambrisa::desktop::protocol
