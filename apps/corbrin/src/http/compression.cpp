/*
 * Shrinks response bodies with zstd, brotli, gzip or deflate, whichever the client's
 * accept-encoding header ranks highest. compress_response drives it: it rules out answers that
 * must stay as they are, negotiates an encoding, compresses the body and then corrects the headers
 * to match. When no encoding fits or a codec fails, the plain body is kept. decompress reverses
 * each encoding and gives nothing for broken or incomplete input.
 */
#include "http/compression.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <cstdlib>

namespace corbrin {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Quality of a "q=" parameter in thousandths; -1 when malformed.
int parse_quality(std::string_view text) {
  text = trim(text);
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return -1;
  // One leading digit, then up to three decimals, each worth a tenth of the one before: "0.8"
  // gives 0 + 8 * 100 = 800 and "0.125" gives 100 + 20 + 5 = 125.
  int value = (text[0] - '0') * 1000;
  if (text.size() == 1) return value;
  if (text[1] != '.' || text.size() > 5) return -1;
  int scale = 100;
  for (std::size_t i = 2; i < text.size(); ++i, scale /= 10) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value += (text[i] - '0') * scale;
  }
  // A leading 1 allows only zeros after the point: "1.5" adds up to 1500 and is refused.
  return value > 1000 ? -1 : value;
}

std::optional<std::string> zlib_compress(std::string_view data, int window_bits) {
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  // deflateBound gives room for the worst case, so a single deflate call with Z_FINISH can
  // complete; any status but Z_STREAM_END means it did not.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) return std::nullopt;
  return out;
}

std::optional<std::string> zlib_decompress(std::string_view data, int window_bits) {
  z_stream stream{};
  if (inflateInit2(&stream, window_bits) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  std::array<char, 16384> buffer;
  int status = Z_OK;
  // Each pass decodes up to 16384 bytes and appends what was written. When the input runs out
  // before the stream's end, inflate can make no progress and reports Z_BUF_ERROR, which ends the
  // loop, so truncated data yields nothing.
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = buffer.size();
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer.data(), buffer.size() - stream.avail_out);
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace

std::string_view encoding_name(ContentEncoding encoding) {
  switch (encoding) {
    case ContentEncoding::zstd: return "zstd";
    case ContentEncoding::br: return "br";
    case ContentEncoding::gzip: return "gzip";
    case ContentEncoding::deflate: return "deflate";
  }
  return "identity";
}

std::optional<ContentEncoding> negotiate_encoding(std::optional<std::string_view> accept_encoding) {
  if (!accept_encoding) return std::nullopt;
  // The order breaks ties, and quality[i] belongs to kOrder[i], so the two arrays must keep the
  // same length.
  constexpr std::array kOrder{ContentEncoding::zstd, ContentEncoding::br, ContentEncoding::gzip, ContentEncoding::deflate};
  std::array<int, 4> quality{-1, -1, -1, -1};  // -1: not mentioned
  int wildcard = -1;
  std::string_view rest = *accept_encoding;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto semicolon = item.find(';');
    const std::string name = lowered(trim(item.substr(0, semicolon)));
    int q = 1000;
    if (semicolon != std::string_view::npos) {
      std::string_view params = item.substr(semicolon + 1);
      while (!params.empty()) {
        const auto next = params.find(';');
        const std::string_view param = trim(params.substr(0, next));
        if (param.size() >= 2 && lower(param[0]) == 'q' && param[1] == '=') q = parse_quality(param.substr(2));
        params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      }
    }
    // A malformed quality drops the item as if it had not been named; the wildcard can still cover
    // that encoding.
    if (q < 0) continue;
    if (name == "*") {
      wildcard = q;
      continue;
    }
    for (std::size_t i = 0; i < kOrder.size(); ++i) {
      // Names outside the four, identity among them, match nothing here and are ignored.
      if (name == encoding_name(kOrder[i]) || (kOrder[i] == ContentEncoding::gzip && name == "x-gzip")) quality[i] = q;
    }
  }
  std::optional<ContentEncoding> best;
  int best_quality = 0;
  for (std::size_t i = 0; i < kOrder.size(); ++i) {
    // An explicit quality outranks the wildcard even when it is 0: "gzip;q=0, *" rules out gzip
    // and gives the other three 1000, so zstd is chosen.
    const int q = quality[i] >= 0 ? quality[i] : wildcard;
    // Strictly greater keeps the earlier entry on a tie, and starting from 0 shuts out q=0. With
    // "gzip;q=0.8, br;q=0.8, *;q=0.1" zstd gets 100, br 800 and gzip 800, so br wins.
    if (q > best_quality) {
      best_quality = q;
      best = kOrder[i];
    }
  }
  return best;
}

bool is_compressible(const HttpResponse& response) {
  if (response.body.size() < 32) return false;
  // content-range describes positions in the body as it was produced; encoding the part would make
  // them wrong.
  if (response.status == 206 || response.header("content-range")) return false;
  if (response.header("content-encoding")) return false;
  const std::string type = lowered(response.header("content-type").value_or(""));
  if (type.starts_with("application/grpc")) return false;
  if (type.starts_with("image/") && !type.starts_with("image/svg+xml")) return false;
  if (type.starts_with("text/event-stream")) return false;
  return true;
}

std::optional<std::string> compress(ContentEncoding encoding, std::string_view data) {
  switch (encoding) {
    // Adding 16 to the window bits makes zlib write a gzip header and trailer; plain 15 gives the
    // zlib format, which HTTP calls deflate.
    case ContentEncoding::gzip: return zlib_compress(data, 15 + 16);
    case ContentEncoding::deflate: return zlib_compress(data, 15);
    case ContentEncoding::br: {
      std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
      // A bound of 0 means none could be computed, so the data size plus 1024 bytes is tried; if
      // that is too small, the encoder fails and nothing is returned.
      if (size == 0) size = data.size() + 1024;
      std::string out(size, '\0');
      if (!BrotliEncoderCompress(4, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                 reinterpret_cast<const uint8_t*>(data.data()), &size,
                                 reinterpret_cast<uint8_t*>(out.data()))) {
        return std::nullopt;
      }
      out.resize(size);
      return out;
    }
    case ContentEncoding::zstd: {
      std::string out(ZSTD_compressBound(data.size()), '\0');
      const std::size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
      if (ZSTD_isError(size)) return std::nullopt;
      out.resize(size);
      return out;
    }
  }
  return std::nullopt;
}

std::optional<std::string> decompress(ContentEncoding encoding, std::string_view data) {
  switch (encoding) {
    case ContentEncoding::gzip: return zlib_decompress(data, 15 + 16);
    case ContentEncoding::deflate: return zlib_decompress(data, 15);
    case ContentEncoding::br: {
      BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
      if (state == nullptr) return std::nullopt;
      std::string out;
      std::size_t available_in = data.size();
      const uint8_t* next_in = reinterpret_cast<const uint8_t*>(data.data());
      BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
      std::array<uint8_t, 16384> buffer;
      // Only a full output buffer repeats the loop. Running out of input ends it with a result
      // other than success, so a cut-off stream gives nothing.
      while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t available_out = buffer.size();
        uint8_t* next_out = buffer.data();
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
      }
      BrotliDecoderDestroyInstance(state);
      if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
      return out;
    }
    case ContentEncoding::zstd: {
      const auto size = ZSTD_getFrameContentSize(data.data(), data.size());
      // The frame must state its decoded size, because the output is allocated from it in one go;
      // sizes above 1 GiB (1 << 30) are refused before allocating.
      if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > (1u << 30)) return std::nullopt;
      std::string out(size, '\0');
      const std::size_t got = ZSTD_decompress(out.data(), out.size(), data.data(), data.size());
      if (ZSTD_isError(got)) return std::nullopt;
      out.resize(got);
      return out;
    }
  }
  return std::nullopt;
}

void compress_response(const HttpRequest& request, HttpResponse& response) {
  if (!is_compressible(response)) return;
  // The answer depends on accept-encoding whenever it could have been compressed.
  response.add_header("vary", "accept-encoding");
  const auto encoding = negotiate_encoding(request.header("accept-encoding"));
  if (!encoding) return;
  auto compressed = compress(*encoding, response.body);
  if (!compressed) return;
  response.body = std::move(*compressed);
  response.set_header("content-encoding", std::string(encoding_name(*encoding)));
  // A length set earlier counted the plain bytes; without it, the connection code works out the
  // length from the new body.
  response.remove_header("content-length");
}

}  // namespace corbrin
