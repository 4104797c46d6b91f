#include "ambrisa/platform/sha256.hpp"

#include "ambrisa/platform/unique_fd.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace ambrisa::platform {

namespace {

// The digest's implementation, fetched from the provider once: EVP_sha256()
// makes every initialisation look it up again, which costs more than hashing
// a small thumbnail. It stays for the life of the process.
const EVP_MD* sha256_method() {
  static const EVP_MD* const method = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return method;
}

std::string to_hex(std::string_view digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest.size());
  for (const char c : digest) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  return out;
}

// One digest context per thread for whole byte strings, set up again for
// each string instead of being allocated and freed each time.
struct ThreadContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~ThreadContext() { EVP_MD_CTX_free(ctx); }
};

std::string digest_whole(std::string_view bytes) {
  thread_local ThreadContext context;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestInit_ex2(context.ctx, sha256_method(), nullptr);
  EVP_DigestUpdate(context.ctx, bytes.data(), bytes.size());
  EVP_DigestFinal_ex(context.ctx, digest, &size);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace

struct Sha256::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) { EVP_DigestInit_ex2(context_->ctx, sha256_method(), nullptr); }

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) { EVP_DigestUpdate(context_->ctx, data, size); }

std::string Sha256::bytes() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context_->ctx, digest, &size);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string Sha256::hex() { return to_hex(bytes()); }

std::string sha256_hex(std::string_view bytes) { return to_hex(digest_whole(bytes)); }

std::string sha256_bytes(std::string_view bytes) { return digest_whole(bytes); }

std::expected<FileDigest, std::error_code> sha256_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(std::error_code(errno, std::system_category()));
  Sha256 digest;
  std::vector<char> block(std::size_t{1} << 20);
  std::uint64_t size = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    if (n == 0) break;
    digest.update(block.data(), static_cast<std::size_t>(n));
    size += static_cast<std::uint64_t>(n);
  }
  return FileDigest{digest.hex(), size};
}

}  // namespace ambrisa::platform
