#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ambrisa::library::storage {

// The storage layer's failure: a category that callers map to their own
// messages, whether a retry may help, and the layer's own description.
struct StorageError {
  enum class Category : std::uint8_t {
    Unsupported,
    ConfigInvalid,
    NotFound,
    AlreadyExists,
    ConditionNotMatch,
    PermissionDenied,
    RateLimited,
    RangeNotSatisfied,
    IsADirectory,
    NotADirectory,
    Unexpected,
  };
  Category category = Category::Unexpected;
  bool temporary = false;
  std::string message;
};

struct ObjectMetadata {
  std::uint64_t content_length = 0;
  std::optional<std::chrono::system_clock::time_point> last_modified;
  bool is_directory = false;
  std::optional<std::string> etag;
};

// One entry of a listing: the path relative to the source's root ("/"
// separators, no trailing "/") and its metadata.
struct ListEntry {
  std::string path;
  ObjectMetadata metadata;
};

struct ListPage {
  std::vector<ListEntry> entries;
  std::optional<std::string> continuation;  // none on the last page
};

struct Timeouts {
  std::chrono::milliseconds request{60'000};  // one request as a whole
  std::chrono::milliseconds step{10'000};     // one step on an open reader or listing
};

struct RetryPolicy {
  int max_retries = 4;
  std::chrono::milliseconds first_delay{1'000};
  double factor = 2.0;
  std::chrono::milliseconds max_delay{60'000};
  bool jitter = true;
};

// How a service is wrapped. The defaults are the values every operator uses;
// tests shorten them.
struct Layers {
  Timeouts timeouts;
  std::optional<RetryPolicy> retry;  // none: no retry layer
  std::size_t max_in_flight = 0;     // 0: no concurrency limit
  std::size_t list_page_size = 1000;
};

// One storage service. Paths are relative to the service's root with "/"
// separators; the empty path is the root itself. Bytes travel in strings.
class Service {
 public:
  virtual ~Service() = default;
  virtual std::expected<ObjectMetadata, StorageError> stat(std::string_view path) = 0;
  // One page of the entries directly below a folder.
  virtual std::expected<ListPage, StorageError> list_page(std::string_view folder,
                                                          const std::optional<std::string>& continuation) = 0;
  // The bytes [offset, offset + length) of an object, fewer at its end.
  virtual std::expected<std::string, StorageError> read(std::string_view path, std::uint64_t offset,
                                                        std::uint64_t length) = 0;
};

using Settings = std::vector<std::pair<std::string, std::string>>;

// Makes the named service ("fs", "s3", "webdav") from its settings; the
// error text says which setting was refused and never repeats a secret value.
std::expected<std::unique_ptr<Service>, std::string> make_service(std::string_view name, const Settings& settings,
                                                                  const Layers& layers);

// A service wrapped in its layers: from the outside in, the concurrency limit,
// the retry layer and the time-outs (which the service applies per request).
class Handle {
 public:
  Handle(std::unique_ptr<Service> service, Layers layers);
  ~Handle();
  Handle(Handle&&) noexcept;
  Handle& operator=(Handle&&) noexcept;

  std::expected<ObjectMetadata, StorageError> stat(std::string_view path);
  std::expected<ListPage, StorageError> list_page(std::string_view folder,
                                                  const std::optional<std::string>& continuation);
  // Every entry below a folder, following continuations.
  std::expected<std::vector<ListEntry>, StorageError> list(std::string_view folder);
  std::expected<std::string, StorageError> read(std::string_view path, std::uint64_t offset, std::uint64_t length);

  const Layers& layers() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace ambrisa::library::storage
