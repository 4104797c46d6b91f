/*
 * Keeps GPU buffers alive between renders, so that an unchanged picture or preview size costs no
 * new upload or allocation. Source pixels are found by a content fingerprint with their dimensions
 * and byte length; a caller that already knows the fingerprint can set it as a hint, which the
 * next upload uses up instead of hashing. The output and readback buffers sit in a single slot
 * that is replaced when the sizes or the encoding choice change. The hint and the slot are each
 * reached under a mutex of their own.
 */
#include "ambrisa/render/resident_caches.hpp"

#include <cstdio>
#include <cstring>

#include "ambrisa/render/gpu_passes.hpp"
#include "gpu_passes/trace.hpp"

namespace ambrisa::render {
namespace {

using trace::Clock;
using trace::milliseconds_since;

bool tracing() { return trace::enabled(); }

// Bits must lie in 1..63: with 0 the right shift would be by 64, which C++ leaves undefined.
std::uint64_t rotate_left(std::uint64_t v, int bits) { return (v << bits) | (v >> (64 - bits)); }

// FNV-1a over 64-bit values, for the caches' hash maps.
struct Fnv {
  std::uint64_t h = 0xcbf29ce484222325ull;
  // Xor then multiply makes the result depend on order, so 640 by 480 and 480 by 640 do not simply
  // cancel to one hash.
  void mix(std::uint64_t v) { h = (h ^ v) * 0x100000001b3ull; }
  void mix(const Fingerprint& f) {
    for (std::uint8_t b : f) mix(b);
  }
};

}  // namespace

std::size_t SourceCacheKeyHash::operator()(const SourceCacheKey& key) const {
  Fnv f;
  f.mix(key.fingerprint);
  f.mix(key.width), f.mix(key.height), f.mix(key.byte_length);
  return static_cast<std::size_t>(f.h);
}

std::size_t AtmosphereMaskKeyHash::operator()(const AtmosphereMaskKey& key) const {
  Fnv f;
  // Going through unsigned char stops a negative char from being sign-extended: the byte 0xE9 is
  // mixed as 233 whether or not char is signed.
  for (char c : key.mask_key) f.mix(static_cast<unsigned char>(c));
  f.mix(key.content);
  f.mix(key.width), f.mix(key.height);
  return static_cast<std::size_t>(f.h);
}

// Hashes 8-byte chunks into four 64-bit lanes in turn, then writes the lanes out as 32 bytes.
// Twenty bytes make three chunks, the last holding four bytes and zero padding, and leave the
// fourth lane at its start value. The length is not mixed in, so five bytes and the same five
// followed by three zeros agree; keys must therefore carry the size as well.
Fingerprint content_fingerprint(std::span<const std::byte> bytes) {
  std::uint64_t lanes[4] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull,
                            0x082EFA98EC4E6C89ull};
  const std::size_t chunks = (bytes.size() + 7) / 8;
  for (std::size_t i = 0; i < chunks; ++i) {
    std::uint64_t chunk = 0;
    const std::size_t n = std::min<std::size_t>(8, bytes.size() - i * 8);
    // Built byte by byte with the first byte lowest, so the fingerprint does not depend on the
    // host's byte order.
    for (std::size_t k = 0; k < n; ++k) chunk |= std::uint64_t(std::to_integer<std::uint8_t>(bytes[i * 8 + k])) << (8 * k);
    std::uint64_t& lane = lanes[i % 4];
    const std::uint64_t t = (lane ^ chunk) * 0x1000000001B3ull;
    // A multiplication carries changes upwards only; the rotation and the shifted chunk bring high
    // bits back down for the next round.
    lane = rotate_left(t, 13) ^ (chunk >> 17);
  }
  Fingerprint out;
  for (int l = 0; l < 4; ++l)
    for (int k = 0; k < 8; ++k) out[l * 8 + k] = static_cast<std::uint8_t>(lanes[l] >> (8 * k));
  return out;
}

// Ends the hint with the guard's scope, even when no upload has used it, so that it cannot be
// applied to a later picture.
SourceCacheHintGuard::~SourceCacheHintGuard() {
  std::lock_guard lock(*mutex_);
  cell_->reset();
}

// The caller must hold the returned guard until the upload has happened; dropping it at once
// clears the hint.
SourceCacheHintGuard set_source_cache_hint(RapidGpuContext& context, const Fingerprint& key) {
  auto mutex = context.hint_mutex();
  auto cell = context.hint_cell();
  {
    std::lock_guard lock(*mutex);
    *cell = key;
  }
  return SourceCacheHintGuard(std::move(mutex), std::move(cell));
}

std::expected<gpu::BufferHandle, gpu::GpuPreviewError> upload_source_pixels(RapidGpuContext& context,
                                                                            std::span<const float> pixels,
                                                                            std::uint32_t width,
                                                                            std::uint32_t height) {
  const bool trace = tracing();
  const auto start = Clock::now();
  Fingerprint fingerprint;
  {
    std::lock_guard lock(*context.hint_mutex());
    auto& cell = *context.hint_cell();
    // A hint is taken on trust in place of hashing the pixels. It must belong to exactly these
    // pixels, or the lookup could return another picture of the same size.
    fingerprint = cell ? *cell : content_fingerprint(std::as_bytes(pixels));
    // A hint serves one upload; the next one hashes its pixels unless a new hint is set.
    cell.reset();
  }
  if (trace) std::fprintf(stderr, "ambrisa-gpu source_hash_ms=%.3f\n", milliseconds_since(start));
  const SourceCacheKey key{fingerprint, width, height, pixels.size_bytes()};
  if (auto hit = context.source_cache().get(key)) {
    if (trace) std::fprintf(stderr, "ambrisa-gpu source_buffer=cache_hit\n");
    return *hit;
  }
  const auto upload_start = Clock::now();
  if (auto fits = context.device().check_storage_size(pixels.size_bytes()); !fits) {
    return std::unexpected(fits.error());
  }
  gpu::CommandRecorder recorder = context.device().begin("Ambrisa source upload");
  auto buffer = upload_pixels(context, recorder, pixels, "Ambrisa source pixels (resident GPU cache)");
  if (!buffer) return std::unexpected(buffer.error());
  // The upload runs before the buffer is cached, so a later hit does not depend on commands that
  // may never be submitted.
  if (auto ran = context.device().run(std::move(recorder)); !ran) return std::unexpected(ran.error());
  if (trace) {
    std::fprintf(stderr, "ambrisa-gpu source_upload_ms=%.3f bytes=%llu\n", milliseconds_since(upload_start),
                 static_cast<unsigned long long>(key.byte_length));
  }
  // A picture larger than the whole budget is still returned for this render, but not kept.
  if (key.byte_length <= kSourceCacheBudget) context.source_cache().insert(key, *buffer, key.byte_length);
  return *buffer;
}

// Returns the slot's buffers if both sizes and the presence of an encoded buffer match, and
// otherwise makes a new set. The lock covers the slot, not later use of the buffers, which are the
// same ones for callers with equal sizes.
std::expected<PreviewBuffers, gpu::GpuPreviewError> preview_buffers(RapidGpuContext& context,
                                                                    std::uint64_t output_size,
                                                                    std::uint64_t readback_size, bool encode) {
  std::lock_guard lock(context.preview_slot_mutex());
  auto& slot = context.preview_slot();
  if (slot && slot->output_size == output_size && slot->readback_size == readback_size &&
      (slot->encoded != nullptr) == encode) {
    return *slot;
  }
  const gpu::Device& device = context.device();
  auto output = device.create_buffer("Ambrisa preview output (resident GPU cache)", gpu::BufferKind::Storage,
                                     output_size);
  if (!output) return std::unexpected(output.error());
  auto readback = device.create_buffer("Ambrisa preview readback (resident GPU cache)", gpu::BufferKind::Readback,
                                       readback_size);
  if (!readback) return std::unexpected(readback.error());
  PreviewBuffers buffers{*output, *readback, nullptr, output_size, readback_size};
  if (encode) {
    auto encoded = device.create_buffer("Ambrisa preview encoded RGBA8 output (resident GPU cache)",
                                        gpu::BufferKind::Storage, readback_size);
    if (!encoded) return std::unexpected(encoded.error());
    buffers.encoded = *encoded;
  }
  // Stored once every buffer exists, so a failed allocation leaves the previous set in place.
  slot = buffers;
  return buffers;
}

}  // namespace ambrisa::render
