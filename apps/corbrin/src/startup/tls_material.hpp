#pragma once

// The server's persisted TLS identity: an ECDSA P-256 key and a self-signed
// certificate kept in "tls-material-v1.json" in a storage folder, so that the
// SPKI pin stays the same across restarts. A new advertised host re-issues the
// certificate over the same key.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corbrin {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

struct TlsMaterial {
  Bytes certificate_der;
  Bytes private_key_der;  // PKCS#8 for keys made here
  Digest spki_sha256{};
};

struct TlsError {
  enum class Kind { io, certificate };
  Kind kind;
  std::string message;
};

inline constexpr std::string_view kTlsMaterialFile = "tls-material-v1.json";

std::expected<TlsMaterial, TlsError> load_or_create_tls_material(const std::filesystem::path& storage_root,
                                                                 std::string_view advertised_host);

// A new key pair and a certificate for the host.
std::expected<TlsMaterial, TlsError> generate_tls_material(std::string_view advertised_host);

// The SHA-256 digest of a DER certificate's SubjectPublicKeyInfo.
std::expected<Digest, TlsError> certificate_spki_sha256(const Bytes& certificate_der);

// The digest in URL-safe base64 without padding: always 43 characters.
std::string encode_spki_pin(const Digest& digest);

Digest sha256(const Bytes& data);

}  // namespace corbrin
