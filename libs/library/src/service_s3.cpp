/*
 * Serves a storage source from a bucket over the S3 HTTP interface. The factory checks the
 * settings, parses the endpoint and builds a service whose members stay unchanged afterwards. Its
 * methods map a source-relative path to a key below the root prefix, then go through one send
 * routine that builds the URL, signs the request when there are credentials, and performs it. S3
 * keeps flat keys, so folders are inferred from keys that share a prefix, both when listing and
 * when a path is not an object.
 */
#include <pugixml.hpp>

#include "text_format.hpp"

#include "ambrisa/library/sigv4.hpp"
#include "http.hpp"
#include "services_internal.hpp"

namespace ambrisa::library::storage {

namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

// The parts are kept apart because the signature covers host and path separately, while the URL
// needs them joined.
struct Endpoint {
  std::string scheme_host;  // "https://host:port"
  std::string host;         // "host:port" as sent in the Host header
  std::string base_path;    // path prefix of the endpoint, without trailing "/"
};

std::optional<Endpoint> parse_endpoint(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view scheme = url.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  std::size_t slash = rest.find('/');
  // Without a path, slash is npos and the host takes the whole rest.
  std::string_view host = rest.substr(0, slash);
  if (host.empty() || host.find('@') != std::string_view::npos) return std::nullopt;
  Endpoint e;
  e.host = std::string(host);
  e.scheme_host = std::string(scheme) + "://" + e.host;
  if (slash != std::string_view::npos) e.base_path = "/" + trim_slashes(rest.substr(slash));
  // send() puts its own "/" before the bucket, so a bare "/" kept here would double it.
  if (e.base_path == "/") e.base_path.clear();
  return e;
}

class S3Service final : public Service {
 public:
  S3Service(Endpoint endpoint, std::string bucket, std::string root, std::string region,
            std::optional<sigv4::Credentials> credentials, Layers layers)
      : endpoint_(std::move(endpoint)),
        bucket_(std::move(bucket)),
        root_(std::move(root)),
        region_(std::move(region)),
        credentials_(std::move(credentials)),
        layers_(std::move(layers)) {}

  // A path is tried as an object first and as a folder after a 404. An object therefore wins over
  // a folder of the same name, and a missing path costs two requests.
  std::expected<ObjectMetadata, StorageError> stat(std::string_view path) override {
    // The root of a source is a prefix, never an object: it exists when
    // anything lies below it (or, without a prefix, when the bucket answers).
    if (path.empty()) return stat_prefix(folder_prefix(""), root_.empty());
    auto response = send("HEAD", object_key(path), {}, {});
    if (!response) return std::unexpected(response.error());
    if (response->status == 404) return stat_prefix(folder_prefix(path), false);
    if (response->status / 100 != 2) return std::unexpected(http::status_error(response->status, "S3 HEAD"));
    ObjectMetadata meta;
    if (auto it = response->headers.find("content-length"); it != response->headers.end()) {
      meta.content_length = std::stoull(it->second);
    }
    if (auto it = response->headers.find("last-modified"); it != response->headers.end()) {
      meta.last_modified = http::parse_http_date(it->second);
    }
    if (auto it = response->headers.find("etag"); it != response->headers.end()) meta.etag = it->second;
    return meta;
  }

  // One call makes one request. The caller passes the page's continuation back in to get the next
  // page.
  std::expected<ListPage, StorageError> list_page(std::string_view folder,
                                                  const std::optional<std::string>& continuation) override {
    std::string prefix = folder_prefix(folder);
    // The delimiter makes S3 fold deeper keys together. For prefix "a/" and the keys "a/x.txt" and
    // "a/b/y.txt", the first comes under Contents and the second as the common prefix "a/b/".
    Query query{{"list-type", "2"}, {"delimiter", "/"}, {"prefix", prefix},
                {"max-keys", std::to_string(layers_.list_page_size)}};
    if (continuation) query.emplace_back("continuation-token", *continuation);
    auto doc = list_request(query);
    if (!doc) return std::unexpected(doc.error());
    pugi::xml_node result = doc->child("ListBucketResult");
    ListPage page;
    // Length of the root with its "/", cut from the keys below. Root "lib" gives 4, so
    // "lib/a/b.txt" becomes "a/b.txt".
    std::size_t root_len = root_.empty() ? 0 : root_.size() + 1;
    for (pugi::xml_node node : result.children("Contents")) {
      std::string key = node.child_value("Key");
      if (key.size() <= root_len || key == prefix) continue;  // the folder marker itself
      ObjectMetadata meta;
      // pugixml gives an empty string for a missing element and stoull throws on one, so "0"
      // stands in.
      meta.content_length = std::stoull(std::string(node.child_value("Size")).empty() ? "0" : node.child_value("Size"));
      meta.last_modified = http::parse_iso8601(node.child_value("LastModified"));
      if (*node.child_value("ETag")) meta.etag = node.child_value("ETag");
      page.entries.push_back({key.substr(root_len), meta});
    }
    for (pugi::xml_node node : result.children("CommonPrefixes")) {
      std::string key = node.child_value("Prefix");
      if (key.size() <= root_len) continue;
      ObjectMetadata meta;
      meta.is_directory = true;
      // Common prefixes end in "/", so "lib/a/b/" must lose both the root and the last slash to
      // become the path "a/b".
      page.entries.push_back({trim_slashes(std::string_view(key).substr(root_len)), meta});
    }
    if (std::string_view(result.child_value("IsTruncated")) == "true") {
      std::string next = result.child_value("NextContinuationToken");
      if (!next.empty()) page.continuation = next;
    }
    return page;
  }

  std::expected<std::string, StorageError> read(std::string_view path, std::uint64_t offset,
                                                std::uint64_t length) override {
    // Needed before the range is built: with offset 0 and length 0 its end would wrap around to
    // the largest 64-bit value.
    if (length == 0) return std::string{};
    // Both ends of an HTTP range are inclusive, so offset 100 and length 50 give "bytes=100-149".
    std::string range = detail::text_format("bytes={}-{}", offset, offset + length - 1);
    auto response = send("GET", object_key(path), {}, {{"range", range}});
    if (!response) return std::unexpected(response.error());
    if (response->status == 206) return std::move(response->body);
    if (response->status == 200) {
      // A server that ignores the range sends the whole object.
      if (offset >= response->body.size()) return std::string{};
      // substr stops at the end of the body by itself, but throws for an offset beyond it, hence
      // the test before.
      return response->body.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    }
    return std::unexpected(http::status_error(response->status, "S3 GET"));
  }

 private:
  std::string object_key(std::string_view path) const { return join_path(root_, path); }

  // The closing "/" keeps "photos" from matching "photos-old/x.jpg". With no root and no folder
  // the prefix stays empty and covers the whole bucket.
  std::string folder_prefix(std::string_view folder) const {
    std::string key = object_key(folder);
    if (!key.empty()) key.push_back('/');
    return key;
  }

  // One key below the prefix proves the folder, so a single result is requested. With
  // bucket_is_enough, an empty bucket that answers counts as a folder too. Size and time keep
  // their defaults.
  std::expected<ObjectMetadata, StorageError> stat_prefix(const std::string& prefix, bool bucket_is_enough) {
    auto doc = list_request({{"list-type", "2"}, {"prefix", prefix}, {"max-keys", "1"}});
    if (!doc) return std::unexpected(doc.error());
    pugi::xml_node result = doc->child("ListBucketResult");
    bool any = result.child("Contents") || result.child("CommonPrefixes");
    if (!any && !bucket_is_enough) {
      return std::unexpected(StorageError{StorageError::Category::NotFound, false, "no object or folder at the path"});
    }
    ObjectMetadata meta;
    meta.is_directory = true;
    return meta;
  }

  // load_buffer works on its own copy of the text, so the document can outlive the response it
  // came from.
  std::expected<pugi::xml_document, StorageError> list_request(const Query& query) {
    auto response = send("GET", "", query, {});
    if (!response) return std::unexpected(response.error());
    if (response->status != 200) return std::unexpected(http::status_error(response->status, "S3 list"));
    pugi::xml_document doc;
    if (!doc.load_buffer(response->body.data(), response->body.size())) {
      return std::unexpected(StorageError{StorageError::Category::Unexpected, false, "S3 list answer is not XML"});
    }
    return doc;
  }

  // Sends one signed request for a key of the bucket ("" for the bucket itself).
  std::expected<http::Response, StorageError> send(std::string method, const std::string& key, const Query& query,
                                                   std::vector<std::pair<std::string, std::string>> extra) {
    // The bucket goes into the path, not the host name. This same string is put in the URL and
    // signed; if the two differed, the server would compute another signature and refuse the
    // request.
    std::string path = endpoint_.base_path + "/" + http::uri_encode(bucket_, false);
    if (!key.empty()) path += "/" + http::uri_encode(key, true);
    // sign() builds its query text with the same function, so what is sent matches what is signed.
    std::string query_text = sigv4::canonical_query(query);
    http::Request request;
    request.method = method;
    request.url = endpoint_.scheme_host + path + (query_text.empty() ? "" : "?" + query_text);
    request.timeouts = layers_.timeouts;
    // Read once, because the header and the signature must carry the same time.
    std::string date = sigv4::amz_date_now();
    // Requests from here have no body, so the hash of an empty payload fits them. A request with a
    // body would need its own hash.
    std::vector<std::pair<std::string, std::string>> headers{
        {"host", endpoint_.host},
        {"x-amz-content-sha256", std::string(sigv4::kEmptyPayloadSha256)},
        {"x-amz-date", date},
    };
    // Extra headers and the session token must join the list before signing, so that the signature
    // covers them.
    for (auto& header : extra) headers.push_back(std::move(header));
    if (credentials_ && credentials_->session_token) {
      headers.emplace_back("x-amz-security-token", *credentials_->session_token);
    }
    // Without credentials the request goes out unsigned, which suits publicly readable buckets.
    if (credentials_) {
      sigv4::Request to_sign{method, path, query, headers, std::string(sigv4::kEmptyPayloadSha256)};
      auto signature = sigv4::sign(to_sign, *credentials_, region_, "s3", date);
      headers.emplace_back("authorization", signature.authorization);
    }
    for (auto& [name, value] : headers) {
      // The host entry serves the signature; the URL already carries the same host.
      if (name != "host") request.headers.emplace_back(name, value);
    }
    return http::perform(request);
  }

  Endpoint endpoint_;
  std::string bucket_;
  // Has no "/" at either end and may be empty; the key and prefix code relies on that.
  std::string root_;
  std::string region_;
  std::optional<sigv4::Credentials> credentials_;
  Layers layers_;
};

}  // namespace

std::expected<std::unique_ptr<Service>, std::string> make_s3_service(const Settings& settings, const Layers& layers) {
  if (auto ok = check_setting_names(settings, {"bucket", "root", "access_key_id", "secret_access_key", "endpoint",
                                               "region", "session_token"});
      !ok) {
    return std::unexpected(ok.error());
  }
  // Keeps a missing setting apart from an empty one, which the checks below treat differently.
  auto get = [&](std::string_view name) -> std::optional<std::string> {
    const std::string* v = find_setting(settings, name);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  };
  auto bucket = get("bucket");
  // The bucket becomes one path segment of the URL, so a "/" in it cannot be accepted.
  if (!bucket || bucket->empty() || bucket->find('/') != std::string::npos) {
    return std::unexpected("the s3 service needs a bucket name without \"/\"");
  }
  // A missing and an empty region both fall back. The region is part of the signature as well as
  // of the default endpoint.
  std::string region = get("region").value_or("us-east-1");
  if (region.empty()) region = "us-east-1";
  std::string endpoint_text = get("endpoint").value_or(detail::text_format("https://s3.{}.amazonaws.com", region));
  auto endpoint = parse_endpoint(endpoint_text);
  if (!endpoint) return std::unexpected("the s3 endpoint must be an http or https URL without user information");
  auto key_id = get("access_key_id");
  auto secret = get("secret_access_key");
  // Half a key pair is refused instead of quietly sending unsigned requests. The session token
  // takes effect only along with the pair.
  if (key_id.has_value() != secret.has_value()) {
    return std::unexpected("the s3 service needs both access_key_id and secret_access_key, or neither");
  }
  std::optional<sigv4::Credentials> credentials;
  if (key_id) credentials = sigv4::Credentials{*key_id, *secret, get("session_token")};
  return std::make_unique<S3Service>(std::move(*endpoint), std::move(*bucket), trim_slashes(get("root").value_or("")),
                                     std::move(region), std::move(credentials), layers);
}

}  // namespace ambrisa::library::storage
