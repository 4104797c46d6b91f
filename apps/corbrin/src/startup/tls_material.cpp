/*
 * Loads, creates or re-issues the server's key pair and self-signed certificate, kept together as
 * one JSON record. load_or_create_tls_material reads and checks the record, then returns it,
 * builds a certificate over its key for another host, or falls back to generate_tls_material. Both
 * building paths end in build_certificate, which signs the certificate and takes the pin digest
 * from the finished DER. OpenSSL failures go through certificate_error, which reads the library's
 * error queue and so must run right after the failing call. The load path saves new or re-issued
 * material before returning it.
 */
#include "startup/tls_material.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ambrisa/platform/private_file.hpp"
#include "ambrisa/platform/sha256.hpp"

namespace corbrin {
namespace {

namespace fs = std::filesystem;

// The free function is a template argument, so the deleter holds no state. unique_ptr skips it for
// a null pointer, which lets the wrappers below take an OpenSSL result before it is checked.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void free_general_names(GENERAL_NAMES* names) { GENERAL_NAMES_free(names); }
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, free_general_names>>;

TlsError certificate_error(std::string what) {
  // The oldest queued error becomes the detail and the others are dropped, so they cannot turn up
  // in a later, unrelated message. With an empty queue the text stays as given.
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    what += ": ";
    what += buffer;
  }
  ERR_clear_error();
  return TlsError{TlsError::Kind::certificate, std::move(what)};
}

TlsError io_error(int error) { return TlsError{TlsError::Kind::io, std::strerror(error)}; }

std::optional<Bytes> ip_bytes(const std::string& text) {
  unsigned char buffer[16];
  if (inet_pton(AF_INET, text.c_str(), buffer) == 1) return Bytes(buffer, buffer + 4);
  if (inet_pton(AF_INET6, text.c_str(), buffer) == 1) return Bytes(buffer, buffer + 16);
  return std::nullopt;
}

// GENERAL_NAME_set0_value hands `text` to `name`, and the push hands `name` to the list, so
// neither may be freed here after that. Only the early exit frees them, and both free functions
// accept null.
bool add_name(GENERAL_NAMES* names, int type, const Bytes& value) {
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_STRING* text = type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
  if (name == nullptr || text == nullptr ||
      ASN1_STRING_set(text, value.data(), static_cast<int>(value.size())) != 1) {
    GENERAL_NAME_free(name);
    ASN1_STRING_free(text);
    return false;
  }
  GENERAL_NAME_set0_value(name, type, text);
  sk_GENERAL_NAME_push(names, name);
  return true;
}

// Subject alternative names: the host and "localhost" in byte order, then the
// loopback addresses and the host's own address when not yet listed.
std::expected<Names, TlsError> alternative_names(std::string_view advertised_host) {
  std::vector<std::string> texts{std::string(advertised_host), "localhost"};
  // std::unique removes only neighbouring duplicates, so the sort must come first. An advertised
  // host of "localhost" then yields a single DNS entry.
  std::ranges::sort(texts);
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  Names names(sk_GENERAL_NAME_new_null());
  std::vector<Bytes> addresses;
  for (const auto& text : texts) {
    if (auto ip = ip_bytes(text)) {
      add_name(names.get(), GEN_IPADD, *ip);
      addresses.push_back(*ip);
      continue;
    }
    // DNS entries are stored as IA5String, which holds ASCII only, so a host name with other
    // characters fails here before anything is signed.
    if (!std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      return std::unexpected(TlsError{TlsError::Kind::certificate,
                                      "the advertised host is neither an IP address nor an ASCII name: " + text});
    }
    add_name(names.get(), GEN_DNS, Bytes(text.begin(), text.end()));
  }
  std::vector<std::string> extra{"127.0.0.1", "::1"};
  if (ip_bytes(std::string(advertised_host))) extra.emplace_back(advertised_host);
  for (const auto& text : extra) {
    // The dereference relies on every text in `extra` parsing as an address: the two constants do,
    // and the host is added only after ip_bytes accepted it.
    auto ip = *ip_bytes(text);
    // Addresses are compared as bytes, not as text. A host given as "0:0:0:0:0:0:0:1" is already
    // listed with the same 16 bytes as "::1", so that address is not added twice.
    if (std::ranges::find(addresses, ip) != addresses.end()) continue;
    add_name(names.get(), GEN_IPADD, ip);
    addresses.push_back(ip);
  }
  return names;
}

// OpenSSL allocates the encoded key and the caller owns it, so it is copied into a vector and
// released with OPENSSL_free.
std::expected<Bytes, TlsError> raw_public_key(EVP_PKEY* key) {
  unsigned char* encoded = nullptr;
  const std::size_t size = EVP_PKEY_get1_encoded_public_key(key, &encoded);
  if (size == 0) return std::unexpected(certificate_error("could not encode the public key"));
  Bytes out(encoded, encoded + size);
  OPENSSL_free(encoded);
  return out;
}

template <class T, int (*Encode)(const T*, unsigned char**)>
std::expected<Bytes, TlsError> der(const T* value, const char* what) {
  // The first call, with a null target, only measures. The second writes into the buffer and moves
  // the pointer it is given past the output, which is why it gets a separate cursor.
  const int size = Encode(value, nullptr);
  if (size <= 0) return std::unexpected(certificate_error(std::string("could not encode the ") + what));
  Bytes out(static_cast<std::size_t>(size));
  unsigned char* cursor = out.data();
  Encode(value, &cursor);
  return out;
}

std::expected<Bytes, TlsError> pkcs8_der(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  if (info == nullptr) return std::unexpected(certificate_error("could not encode the private key"));
  auto out = der<PKCS8_PRIV_KEY_INFO, i2d_PKCS8_PRIV_KEY_INFO>(info, "private key");
  // `out` holds its own copy of the encoding or an error, so the PKCS#8 structure can be freed on
  // both outcomes.
  PKCS8_PRIV_KEY_INFO_free(info);
  return out;
}

// The key is borrowed and must outlive the call, while its DER form is only passed through into
// the result. The caller must make sure that both describe the same key.
std::expected<TlsMaterial, TlsError> build_certificate(std::string_view advertised_host, EVP_PKEY* key,
                                                       Bytes private_key_der) {
  auto names = alternative_names(advertised_host);
  if (!names) return std::unexpected(names.error());
  auto point = raw_public_key(key);
  if (!point) return std::unexpected(point.error());

  Certificate certificate(X509_new());
  // X.509 versions count from zero, so 2 means version 3, the one that allows extensions such as
  // the alternative names.
  if (!certificate || X509_set_version(certificate.get(), 2) != 1) {
    return std::unexpected(certificate_error("could not create the certificate"));
  }
  // The serial depends on the key alone: the first 20 bytes of SHA-256 over the public point, top bit cleared.
  const Digest point_digest = sha256(*point);
  unsigned char serial_bytes[20];
  std::memcpy(serial_bytes, point_digest.data(), sizeof serial_bytes);
  // DER puts a zero byte in front of a positive integer whose top bit is set. Clearing that bit
  // keeps the serial within 20 bytes; a first byte of ff becomes 7f.
  serial_bytes[0] &= 0x7f;
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  ASN1_INTEGER* serial_integer = serial ? BN_to_ASN1_INTEGER(serial, nullptr) : nullptr;
  BN_free(serial);
  const bool serial_set = serial_integer && X509_set_serialNumber(certificate.get(), serial_integer) == 1;
  ASN1_INTEGER_free(serial_integer);

  X509_NAME* subject = X509_get_subject_name(certificate.get());
  const std::string common_name = "Ambrisa Sync";
  // The issuer is a copy of the subject, as a self-signed certificate needs, so it can be set only
  // after the common name has been added.
  const bool subject_set =
      X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) == 1 &&
      X509_set_issuer_name(certificate.get(), subject) == 1;
  // Fixed dates keep the validity independent of the server's clock. The X509 variant of the
  // setter picks the encoding by year: 1975 becomes UTCTime, and 4096 stays GeneralizedTime.
  const bool validity_set = ASN1_TIME_set_string_X509(X509_getm_notBefore(certificate.get()), "19750101000000Z") == 1 &&
                            ASN1_TIME_set_string_X509(X509_getm_notAfter(certificate.get()), "40960101000000Z") == 1;
  const bool names_set = X509_add1_ext_i2d(certificate.get(), NID_subject_alt_name, names->get(), 0, 0) == 1;
  if (!serial_set || !subject_set || !validity_set || !names_set || X509_set_pubkey(certificate.get(), key) != 1) {
    return std::unexpected(certificate_error("could not fill the certificate"));
  }
  const int type = EVP_PKEY_get_base_id(key);
  // Ed25519 and Ed448 hash internally and OpenSSL wants a null digest for them. Keys generated
  // here are P-256, but a stored record may hold another key type.
  const EVP_MD* digest = (type == EVP_PKEY_ED25519 || type == EVP_PKEY_ED448) ? nullptr : EVP_sha256();
  if (X509_sign(certificate.get(), key, digest) <= 0) return std::unexpected(certificate_error("could not sign the certificate"));

  auto certificate_der = der<X509, i2d_X509>(certificate.get(), "certificate");
  if (!certificate_der) return std::unexpected(certificate_der.error());
  auto spki = certificate_spki_sha256(*certificate_der);
  if (!spki) return std::unexpected(spki.error());
  return TlsMaterial{std::move(*certificate_der), std::move(private_key_der), *spki};
}

// The two digests are the values read from the file. decode checks only their shape;
// load_or_create_tls_material compares them with the hashes of the stored bytes.
struct Persisted {
  std::string advertised_host;
  TlsMaterial material;
  Digest certificate_sha256{};
  Digest private_key_sha256{};
};

std::optional<Bytes> byte_array(const nlohmann::json& value, std::optional<std::size_t> exact_size) {
  if (!value.is_array()) return std::nullopt;
  if (exact_size && value.size() != *exact_size) return std::nullopt;
  Bytes out;
  out.reserve(value.size());
  for (const auto& element : value) {
    // Only unsigned integers up to 255 count as bytes, so 256, -1 and 1.0 each make the whole
    // array unusable instead of being narrowed.
    if (!element.is_number_unsigned() || element.get<std::uint64_t>() > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(element.get<std::uint64_t>()));
  }
  return out;
}

// Copies 32 bytes without checking the length, so callers must pass at least that many. decode
// ensures it by asking byte_array for exactly 32.
Digest to_digest(const Bytes& bytes) {
  Digest digest{};
  std::copy_n(bytes.begin(), digest.size(), digest.begin());
  return digest;
}

// Reads the persisted record; any problem means "no usable record".
std::optional<Persisted> decode(const std::string& text) {
  // With exceptions turned off, malformed JSON comes back as a discarded value and leads to
  // nullopt like the other defects.
  nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  for (const char* key : {"version", "advertised_host", "certificate_der", "private_key_der", "certificate_sha256",
                          "private_key_sha256", "spki_sha256"}) {
    if (!document.contains(key)) return std::nullopt;
  }
  const auto& version = document["version"];
  if (!version.is_number_unsigned() || version.get<std::uint64_t>() > 255 || version.get<std::uint64_t>() != 2) {
    return std::nullopt;
  }
  if (!document["advertised_host"].is_string()) return std::nullopt;
  auto certificate = byte_array(document["certificate_der"], std::nullopt);
  auto key = byte_array(document["private_key_der"], std::nullopt);
  auto certificate_digest = byte_array(document["certificate_sha256"], 32);
  auto key_digest = byte_array(document["private_key_sha256"], 32);
  auto spki = byte_array(document["spki_sha256"], 32);
  if (!certificate || !key || !certificate_digest || !key_digest || !spki) return std::nullopt;
  Persisted persisted;
  persisted.advertised_host = document["advertised_host"].get<std::string>();
  persisted.material = TlsMaterial{std::move(*certificate), std::move(*key), to_digest(*spki)};
  persisted.certificate_sha256 = to_digest(*certificate_digest);
  persisted.private_key_sha256 = to_digest(*key_digest);
  return persisted;
}

// dump throws on a string that is not UTF-8. Both callers encode only after build_certificate took
// the host, and that refuses names outside ASCII. The ordered JSON type keeps the members in the
// order written here.
std::string encode(std::string_view advertised_host, const TlsMaterial& material) {
  nlohmann::ordered_json record;
  record["version"] = 2;
  record["advertised_host"] = advertised_host;
  record["certificate_der"] = material.certificate_der;
  record["private_key_der"] = material.private_key_der;
  record["certificate_sha256"] = sha256(material.certificate_der);
  record["private_key_sha256"] = sha256(material.private_key_der);
  record["spki_sha256"] = material.spki_sha256;
  return record.dump();
}

// Writes through ".tls-material-v1.json.partial" (a new 0600 file, never
// through a link) and a rename, then flushes the folder.
std::expected<void, TlsError> write_record(const fs::path& folder, const std::string& text) {
  // The partial file lies in the same folder as its target, so the rename stays within one file
  // system.
  const fs::path partial = folder / ("." + std::string(kTlsMaterialFile) + ".partial");
  if (auto written = ambrisa::platform::replace_private_file(folder / kTlsMaterialFile, partial, text); !written) {
    return std::unexpected(io_error(written.error()));
  }
  return {};
}

// An empty file gives an empty string, not nullopt; decode then refuses it because it is not JSON.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

}  // namespace

Digest sha256(const Bytes& data) {
  ambrisa::platform::Sha256 hash;
  hash.update(data.data(), data.size());
  const std::string raw = hash.bytes();
  Digest digest{};
  std::copy(raw.begin(), raw.end(), digest.begin());
  return digest;
}

// The hash covers the key and its algorithm identifier but not the host, names or dates, so
// certificates over the same key give the same digest. X509_get_X509_PUBKEY returns a pointer
// owned by the certificate, so it is not freed.
std::expected<Digest, TlsError> certificate_spki_sha256(const Bytes& certificate_der) {
  const unsigned char* cursor = certificate_der.data();
  Certificate certificate(d2i_X509(nullptr, &cursor, static_cast<long>(certificate_der.size())));
  if (!certificate) return std::unexpected(certificate_error("could not read the certificate"));
  auto spki = der<X509_PUBKEY, i2d_X509_PUBKEY>(X509_get_X509_PUBKEY(certificate.get()), "public key info");
  if (!spki) return std::unexpected(spki.error());
  return sha256(*spki);
}

std::string encode_spki_pin(const Digest& digest) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const auto byte : digest) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    // Fewer than 6 bits are left between bytes. For 4d 61, the first byte emits 010011 (T) and
    // leaves 01; the second makes 0101100001, emits 010110 (W) and leaves 0001. Bits shifted out
    // of the top of `buffer` were already emitted.
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(buffer >> bits) & 0x3f]);
    }
  }
  // 256 bits make 42 full groups and leave 4 bits, which are padded on the right with two zeros to
  // form the 43rd character.
  if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 0x3f]);
  return out;
}

std::expected<TlsMaterial, TlsError> generate_tls_material(std::string_view advertised_host) {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return std::unexpected(certificate_error("could not generate a key pair"));
  auto private_key = pkcs8_der(key.get());
  if (!private_key) return std::unexpected(private_key.error());
  return build_certificate(advertised_host, key.get(), std::move(*private_key));
}

std::expected<TlsMaterial, TlsError> load_or_create_tls_material(const fs::path& storage_root,
                                                                 std::string_view advertised_host) {
  std::error_code error;
  fs::create_directories(storage_root, error);
  if (error) return std::unexpected(TlsError{TlsError::Kind::io, error.message()});

  std::optional<Persisted> stored;
  if (auto text = read_file(storage_root / kTlsMaterialFile)) stored = decode(*text);
  // A record with empty parts or digests that do not match its bytes counts as absent, and the
  // code below then makes a new key, which also changes the pin.
  if (stored && !stored->material.certificate_der.empty() && !stored->material.private_key_der.empty() &&
      sha256(stored->material.certificate_der) == stored->certificate_sha256 &&
      sha256(stored->material.private_key_der) == stored->private_key_sha256) {
    const Bytes& key_der = stored->material.private_key_der;
    const unsigned char* cursor = key_der.data();
    Key key(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(key_der.size())));
    // OpenSSL may queue errors while it works out the key format, even when it succeeds. Left
    // there, they would be reported by the next certificate_error as its cause.
    ERR_clear_error();
    // The digests matched, so the bytes are as they were saved. A key that still cannot be parsed
    // is reported and the record is left in place, not replaced.
    if (!key) return std::unexpected(TlsError{TlsError::Kind::certificate, "Could not parse key pair"});
    if (stored->advertised_host == advertised_host) return std::move(stored->material);
    // Another host: a new certificate over the same key keeps the pin.
    auto reissued = build_certificate(advertised_host, key.get(), key_der);
    if (!reissued) return std::unexpected(reissued.error());
    if (auto written = write_record(storage_root, encode(advertised_host, *reissued)); !written) {
      return std::unexpected(written.error());
    }
    return reissued;
  }
  auto fresh = generate_tls_material(advertised_host);
  if (!fresh) return std::unexpected(fresh.error());
  // A failed write fails the whole call, so the caller does not get a pin that would be gone after
  // a restart.
  if (auto written = write_record(storage_root, encode(advertised_host, *fresh)); !written) {
    return std::unexpected(written.error());
  }
  return fresh;
}

}  // namespace corbrin
