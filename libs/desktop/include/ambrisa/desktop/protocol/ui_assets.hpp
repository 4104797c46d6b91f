#pragma once

// The web UI's files stored in the program, each Brotli-compressed, served by
// path over the `ambrisa:` scheme and decompressed on the way out.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ambrisa/desktop/protocol/response.hpp"

namespace ambrisa::desktop::protocol {

struct EmbeddedAsset {
  std::string_view path;  // "/index.html", "/assets/app.js"
  const std::uint8_t* compressed;
  std::size_t compressed_size;
  std::size_t size;  // bytes once decompressed
};

class UiAssets {
 public:
  explicit UiAssets(std::span<const EmbeddedAsset> assets);

  // GET or HEAD of a stored file ("/" is "/index.html"); 404 for other paths,
  // 405 for other methods, 500 when a stored file does not decompress.
  ProtocolResponse serve(const ProtocolRequest& request) const;

  bool has(std::string_view path) const;
  // A stored file's bytes, or none when it is missing or damaged.
  std::optional<std::string> content(std::string_view path) const;

 private:
  std::map<std::string_view, const EmbeddedAsset*, std::less<>> by_path_;
};

// The media type of a stored file, by its extension.
std::string_view content_type_for(std::string_view path);

}  // namespace ambrisa::desktop::protocol
