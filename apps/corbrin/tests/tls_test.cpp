// The persisted TLS identity and HTTPS: the file, restarts, re-issuing for
// another host, damaged files, the certificate's names, and a client pinned
// to the key.
#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ambrisa/testsupport/test_database.hpp"
#include "test_client.hpp"
#include "startup/tls_material.hpp"

namespace corbrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The process id and test name in the path keep tests that run at the same time out of each
// other's files.
struct TlsFolder : ::testing::Test {
  fs::path folder = fs::temp_directory_path() /
                    ("corbrin-tls-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path file = folder / "tls-material-v1.json";
  // The folder is removed but not created, so the first load in a test also has to create it.
  void SetUp() override { fs::remove_all(folder); }
  void TearDown() override { fs::remove_all(folder); }

  // Returns the exact bytes, or an empty string when the file cannot be opened.
  std::string read() const {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The temporary stream is closed at the end of the statement, so the data is in the file before
  // the next load.
  void write(const nlohmann::json& value) const { std::ofstream(file, std::ios::binary) << value.dump(); }
};

std::unique_ptr<X509, decltype(&X509_free)> parse_certificate(const Bytes& der) {
  // d2i_X509 advances the pointer it is given, so it gets a copy. The result is null when the
  // bytes do not parse.
  const unsigned char* cursor = der.data();
  return {d2i_X509(nullptr, &cursor, static_cast<long>(der.size())), &X509_free};
}

// The subject alternative names in order, as "DNS x" or "IP x".
std::vector<std::string> alternative_names(const Bytes& der) {
  auto certificate = parse_certificate(der);
  std::vector<std::string> out;
  // This is null when the certificate has no such extension; the loop is then skipped and the list
  // stays empty.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate.get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS) {
      // ASN.1 strings carry a length and need not end in a zero byte, so the length is passed
      // along.
      out.push_back("DNS " + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                                         ASN1_STRING_length(name->d.dNSName)));
    } else if (name->type == GEN_IPADD) {
      const int length = ASN1_STRING_length(name->d.iPAddress);
      char text[INET6_ADDRSTRLEN];
      // Four bytes are IPv4, and other lengths are read as IPv6. inet_ntop writes the short form,
      // so expected names must say "::1".
      inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(name->d.iPAddress), text, sizeof text);
      out.push_back("IP " + std::string(text));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Returns the serial number in hexadecimal, so that two certificates can be compared as strings.
std::string serial_of(const Bytes& der) {
  auto certificate = parse_certificate(der);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get_serialNumber(certificate.get()), nullptr);
  char* hex = BN_bn2hex(serial);
  std::string out(hex);
  // BN_bn2hex allocates with OpenSSL's allocator, so the text goes back through OPENSSL_free.
  OPENSSL_free(hex);
  BN_free(serial);
  return out;
}

// Three loads run on one folder: the first creates the identity, the second must return it
// unchanged, and the third asks for another host.
TEST_F(TlsFolder, CreatedOnceThenReused) {
  auto first = load_or_create_tls_material(folder, "localhost");
  ASSERT_TRUE(first) << first.error().message;
  const auto stored = nlohmann::json::parse(read());
  // The format version inside the file is 2, although the file name says v1.
  EXPECT_EQ(stored["version"], 2);
  EXPECT_EQ(stored["advertised_host"], "localhost");
  // Digests are stored as JSON arrays with one number per byte, so the size is the byte count.
  EXPECT_EQ(stored["spki_sha256"].size(), 32u);
  const Digest certificate_digest = sha256(first->certificate_der);
  EXPECT_EQ(stored["certificate_sha256"].get<Bytes>(), Bytes(certificate_digest.begin(), certificate_digest.end()));
  EXPECT_EQ(stored["certificate_der"].get<Bytes>(), first->certificate_der);
  EXPECT_EQ(first->spki_sha256, *certificate_spki_sha256(first->certificate_der));
  // Only the owner may read or write the file, as it holds the private key.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read().back(), '}');  // compact, no trailing line break

  const std::string bytes = read();
  auto second = load_or_create_tls_material(folder, "localhost");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->certificate_der, first->certificate_der);
  EXPECT_EQ(second->private_key_der, first->private_key_der);
  // Loading with the same host must leave the file's bytes as they were.
  EXPECT_EQ(read(), bytes);

  auto moved = load_or_create_tls_material(folder, "192.168.1.20");
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->certificate_der, first->certificate_der);
  // Another host gets a new certificate around the same key. The pin depends on the key alone, so
  // clients that pinned it still connect.
  EXPECT_EQ(moved->private_key_der, first->private_key_der);
  EXPECT_EQ(moved->spki_sha256, first->spki_sha256);
  EXPECT_EQ(serial_of(moved->certificate_der), serial_of(first->certificate_der));
  EXPECT_EQ(nlohmann::json::parse(read())["advertised_host"], "192.168.1.20");
}

TEST_F(TlsFolder, DamagedFiles) {
  auto original = load_or_create_tls_material(folder, "localhost");
  ASSERT_TRUE(original);
  const auto good = nlohmann::json::parse(read());
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> damage;
    bool replaced;  // a new key; otherwise the stored one is used
  };
  // The damage leaves the stored digests as they were, so the changed certificate byte no longer
  // matches its digest. Erasing one element leaves a digest of 31 bytes, and 256 does not fit in a
  // byte. An unknown extra member must not cost the user the key.
  const std::vector<Case> cases = {
      {"version 1", [](auto& v) { v["version"] = 1; }, true},
      {"one certificate byte", [](auto& v) { v["certificate_der"][40] = (v["certificate_der"][40].template get<int>() + 1) % 256; }, true},
      {"empty key", [](auto& v) { v["private_key_der"] = nlohmann::json::array(); }, true},
      {"short digest", [](auto& v) { v["spki_sha256"].erase(0); }, true},
      {"byte of 256", [](auto& v) { v["spki_sha256"][0] = 256; }, true},
      {"missing member", [](auto& v) { v.erase("advertised_host"); }, true},
      {"extra member", [](auto& v) { v["comment"] = "kept"; }, false},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so damage does not add up.
    auto damaged = good;
    c.damage(damaged);
    write(damaged);
    auto loaded = load_or_create_tls_material(folder, "localhost");
    ASSERT_TRUE(loaded) << c.name;
    // Compares in both directions: a damaged file must give a new key, and the harmless change
    // must keep the old one.
    EXPECT_EQ(loaded->private_key_der != original->private_key_der, c.replaced) << c.name;
    write(good);
  }
  std::ofstream(file) << "not json";
  auto garbage = load_or_create_tls_material(folder, "localhost");
  ASSERT_TRUE(garbage);
  EXPECT_NE(garbage->spki_sha256, original->spki_sha256);

  // An altered pin with matching digests is returned as it stands.
  auto altered = good;
  // The modulo keeps the value a byte that differs from the old one; 255 becomes 0.
  altered["spki_sha256"][0] = (good["spki_sha256"][0].get<int>() + 1) % 256;
  write(altered);
  auto pin = load_or_create_tls_material(folder, "localhost");
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->spki_sha256[0], altered["spki_sha256"][0].get<int>());

  // Key bytes that are not a key, with a matching digest: refused, file left alone.
  auto bad_key = good;
  const Bytes junk{1, 2, 3, 4, 5};
  bad_key["private_key_der"] = junk;
  // The digest is made to match the junk, so the load gets past the digest check and fails at
  // parsing the key.
  bad_key["private_key_sha256"] = sha256(junk);
  write(bad_key);
  const std::string before = read();
  auto refused = load_or_create_tls_material(folder, "localhost");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Could not parse key pair");
  // Unlike the damaged files above, this one gives an error and is not replaced by a new identity.
  EXPECT_EQ(read(), before);
}

TEST(TlsCertificate, AlternativeNamesAndPin) {
  // An advertised IP address comes first, while a DNS name follows localhost. The loopback names
  // are always present, and a host equal to one of them is listed once.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"192.168.1.20", {"IP 192.168.1.20", "DNS localhost", "IP 127.0.0.1", "IP ::1"}},
      {"myhost.lan", {"DNS localhost", "DNS myhost.lan", "IP 127.0.0.1", "IP ::1"}},
      {"localhost", {"DNS localhost", "IP 127.0.0.1", "IP ::1"}},
      {"127.0.0.1", {"IP 127.0.0.1", "DNS localhost", "IP ::1"}},
      {"fd00::5", {"IP fd00::5", "DNS localhost", "IP 127.0.0.1", "IP ::1"}},
  };
  for (const auto& [host, names] : cases) {
    auto material = generate_tls_material(host);
    ASSERT_TRUE(material) << host;
    EXPECT_EQ(alternative_names(material->certificate_der), names) << host;
    auto certificate = parse_certificate(material->certificate_der);
    char subject[256];
    X509_NAME_oneline(X509_get_subject_name(certificate.get()), subject, sizeof subject);
    EXPECT_STREQ(subject, "/CN=Ambrisa Sync");
    // X.509 counts versions from zero, so 2 means version 3, the one that allows extensions.
    EXPECT_EQ(X509_get_version(certificate.get()), 2);
    const std::string pin = encode_spki_pin(material->spki_sha256);
    // 32 bytes are 256 bits, which need 43 base64 characters of 6 bits without padding.
    EXPECT_EQ(pin.size(), 43u);
    EXPECT_EQ(pin.find_first_of("=+/"), std::string::npos);
  }
  // The host holds a non-ASCII letter in UTF-8, and generating a certificate for it must fail.
  auto refused = generate_tls_material("h\xc3\xb6st");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TlsError::Kind::certificate);
}

// curl's pin form: standard base64 of the SPKI digest.
std::string curl_pin(const Digest& digest) {
  // The pin uses the URL-safe alphabet without padding. Swapping two characters and adding one "="
  // gives the 44 characters of standard base64.
  std::string pin = encode_spki_pin(digest);
  for (char& c : pin) c = c == '-' ? '+' : c == '_' ? '/' : c;
  return "sha256//" + pin + "=";
}

TEST(Https, PinnedClientReachesTheServer) {
  auto material = generate_tls_material("localhost");
  ASSERT_TRUE(material);
  testing::TestServer server(testing::test_state(), {testing::kOrigin}, &*material);
  const auto ok = testing::send({.url = server.url("/healthz"), .pinned_public_key = curl_pin(material->spki_sha256)});
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"status":"ok","service":"corbrin","schemaVersion":103})");

  Digest other = material->spki_sha256;
  // One flipped bit is enough to make a well-formed pin that does not match.
  other[0] ^= 1;
  const auto wrong = testing::send({.url = server.url("/healthz"), .pinned_public_key = curl_pin(other)});
  EXPECT_NE(wrong.error, "");
  // curl gives up during the TLS handshake, before any HTTP response, so the status stays 0.
  EXPECT_EQ(wrong.status, 0);
}

TEST(Https, ReadyLineKeepsItsPinAcrossRestarts) {
  ambrisa::testsupport::TestDatabase database;
  const fs::path cache = fs::temp_directory_path() / ("corbrin-https-" + std::to_string(::getpid()));
  fs::remove_all(cache);
  fs::create_directories(cache);
  auto env = testing::server_environment(database.url(), cache.string());
  env["AMBRISA_API_TLS_STORAGE_ROOT"] = (cache / "tls").string();
  env["AMBRISA_API_TLS_ADVERTISED_HOST"] = "localhost";
  env["AMBRISA_API_ONLY"] = "1";
  env["AMBRISA_HOST_LIFETIME_STDIN"] = "1";
  const std::string prefix = "corbrin HTTPS ready at https://localhost:" + env["AMBRISA_API_BIND"].substr(10) + " (SPKI ";
  std::string pins[2];
  // Both passes use the same environment and storage folder, so the second process must find the
  // identity the first one saved.
  for (auto& pin : pins) {
    testing::Child child({CORBRIN_BINARY}, env, true);
    // Waiting for the closing bracket and line break, not just the prefix, ensures that the pin
    // has arrived in full.
    ASSERT_TRUE(child.wait_for_stderr(")\n", 20s)) << child.err();
    const auto line = child.err().find(prefix);
    ASSERT_NE(line, std::string::npos) << child.err();
    pin = child.err().substr(line + prefix.size(), 43);
    // The child has already written the file and the host is the same, so this reads its identity
    // instead of making one.
    auto stored = load_or_create_tls_material(cache / "tls", "localhost");
    ASSERT_TRUE(stored);
    EXPECT_EQ(pin, encode_spki_pin(stored->spki_sha256));
    const auto answer = testing::send({.url = "https://127.0.0.1:" + env["AMBRISA_API_BIND"].substr(10) + "/healthz",
                                       .pinned_public_key = curl_pin(stored->spki_sha256)});
    EXPECT_EQ(answer.status, 200) << answer.error;
    // End of file on standard input is the child's signal to stop, and it must then exit with 0
    // within 10 s.
    child.close_stdin();
    EXPECT_EQ(child.wait(10s), std::optional<int>(0));
  }
  EXPECT_EQ(pins[0], pins[1]);
  fs::remove_all(cache);
}

}  // namespace
}  // namespace corbrin
