/*
 * Serves a storage source from a WebDAV server: PROPFIND answers stat and list, and a ranged GET
 * answers read. The factory turns the settings into a base URL, a root and login data, which the
 * service then keeps unchanged and builds its requests from. PROPFIND answers are parsed into flat
 * entries, whose server paths a listing maps back to source-relative ones. The last function
 * chooses between the fs, s3 and webdav factories by name.
 */
#include <pugixml.hpp>

#include <cstring>
#include "text_format.hpp"

#include "http.hpp"
#include "services_internal.hpp"

namespace ambrisa::library::storage {

namespace {

// Asks for the four properties parse_multistatus() reads; a new one has to be added in both
// places.
constexpr std::string_view kPropfindBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<d:propfind xmlns:d=\"DAV:\"><d:prop><d:resourcetype/><d:getcontentlength/><d:getlastmodified/>"
    "<d:getetag/></d:prop></d:propfind>";

// Element name without its namespace prefix.
std::string_view local_name(const pugi::xml_node& node) {
  // Servers choose their own prefixes, so "d:href", "D:href" and "href" must all compare as
  // "href".
  std::string_view name = node.name();
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Returns the first match or a null node. In pugixml a null node has no children and an empty
// value, so lookups can be chained without checks in between.
pugi::xml_node child_named(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_node child : node.children()) {
    if (local_name(child) == name) return child;
  }
  return {};
}

struct DavEntry {
  std::string href;  // decoded path
  ObjectMetadata metadata;
};

// Keeps the server's order, and stat() takes the first entry. Properties the server leaves out
// keep their default values.
std::vector<DavEntry> parse_multistatus(const pugi::xml_document& doc) {
  std::vector<DavEntry> out;
  // pugixml's default options drop the XML declaration and comments, so the first child is the
  // outer element.
  pugi::xml_node root = doc.first_child();
  for (pugi::xml_node response : root.children()) {
    if (local_name(response) != "response") continue;
    DavEntry entry;
    entry.href = http::uri_decode(child_named(response, "href").child_value());
    // Strip scheme and host when the server sends absolute URLs.
    if (auto scheme = entry.href.find("://"); scheme != std::string::npos) {
      auto slash = entry.href.find('/', scheme + 3);
      entry.href = slash == std::string::npos ? "/" : entry.href.substr(slash);
    }
    for (pugi::xml_node propstat : response.children()) {
      if (local_name(propstat) != "propstat") continue;
      std::string_view status = child_named(propstat, "status").child_value();
      // A response may hold several propstat blocks, one per status, and those for missing
      // properties carry no values. The space makes the match start at the code in "HTTP/1.1 200
      // OK".
      if (status.find(" 200") == std::string_view::npos) continue;
      pugi::xml_node prop = child_named(propstat, "prop");
      // The collection element is normally empty; that it exists is what marks a folder.
      if (child_named(child_named(prop, "resourcetype"), "collection")) entry.metadata.is_directory = true;
      std::string_view length = child_named(prop, "getcontentlength").child_value();
      // stoull throws on empty text, so a missing length must not reach it.
      if (!length.empty()) entry.metadata.content_length = std::stoull(std::string(length));
      std::string_view modified = child_named(prop, "getlastmodified").child_value();
      if (!modified.empty()) entry.metadata.last_modified = http::parse_http_date(modified);
      std::string_view etag = child_named(prop, "getetag").child_value();
      if (!etag.empty()) entry.metadata.etag = std::string(etag);
    }
    // Done after the loop, because length and type may arrive in different blocks.
    if (entry.metadata.is_directory) entry.metadata.content_length = 0;
    out.push_back(std::move(entry));
  }
  return out;
}

class WebDavService final : public Service {
 public:
  WebDavService(std::string base_url, std::string root, std::optional<std::pair<std::string, std::string>> basic,
                std::optional<std::string> token, Layers layers)
      : base_url_(std::move(base_url)),
        root_(std::move(root)),
        basic_(std::move(basic)),
        token_(std::move(token)),
        layers_(std::move(layers)) {}

  // Depth "0" asks about the resource alone, so the first entry is the answer.
  std::expected<ObjectMetadata, StorageError> stat(std::string_view path) override {
    auto entries = propfind(path, "0");
    if (!entries) return std::unexpected(entries.error());
    if (entries->empty()) {
      return std::unexpected(StorageError{StorageError::Category::Unexpected, false, "empty WebDAV answer"});
    }
    return entries->front().metadata;
  }

  // Depth "1" brings the folder and its direct children in one answer, so there is a single page
  // and the continuation is ignored. Entries stay in the order the server sent.
  std::expected<ListPage, StorageError> list_page(std::string_view folder,
                                                  const std::optional<std::string>&) override {
    auto entries = propfind(folder, "1");
    if (!entries) return std::unexpected(entries.error());
    ListPage page;
    // Decoded again, because the hrefs it is compared with are decoded too.
    std::string self = http::uri_decode(url_path(folder, true));
    for (auto& entry : *entries) {
      std::string href = entry.href;
      // Servers differ on the closing "/" of a folder, so both sides are compared without it.
      if (trim_slashes(href) == trim_slashes(self)) continue;  // the folder itself
      std::string trimmed = trim_slashes(href);
      // Only the last segment counts: "/dav/lib/a/b.txt" gives "b.txt", and folder "a" makes it
      // "a/b.txt". Without a "/", rfind returns npos, adding 1 wraps to 0, and the whole text is
      // the name.
      std::string name = trimmed.substr(trimmed.rfind('/') + 1);
      if (name.empty()) continue;
      page.entries.push_back({join_path(folder, name), entry.metadata});
    }
    return page;
  }

  std::expected<std::string, StorageError> read(std::string_view path, std::uint64_t offset,
                                                std::uint64_t length) override {
    // An empty range cannot be written with inclusive ends, so no request is made for it.
    if (length == 0) return std::string{};
    http::Request request = base_request("GET", path, false);
    request.headers.emplace_back("Range", detail::text_format("bytes={}-{}", offset, offset + length - 1));
    auto response = http::perform(request);
    if (!response) return std::unexpected(response.error());
    if (response->status == 206) return std::move(response->body);
    // The server ignored the Range header and sent the whole resource, so the wanted part is cut
    // out here.
    if (response->status == 200) {
      if (offset >= response->body.size()) return std::string{};
      return response->body.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    }
    return std::unexpected(http::status_error(response->status, "WebDAV GET"));
  }

 private:
  // The encoded path part of the URL of a source-relative path.
  std::string url_path(std::string_view path, bool folder) const {
    std::string full = join_path(root_, path);
    std::string out = base_path() + "/" + http::uri_encode(full, true);
    if (folder && out.back() != '/') out.push_back('/');
    return out;
  }

  std::string base_path() const {
    auto scheme = base_url_.find("://");
    auto slash = base_url_.find('/', scheme + 3);
    return slash == std::string::npos ? std::string{} : base_url_.substr(slash);
  }

  // The part of the base URL before base_path(); the two joined give the base URL back.
  std::string origin() const {
    auto scheme = base_url_.find("://");
    auto slash = base_url_.find('/', scheme + 3);
    return base_url_.substr(0, slash);
  }

  http::Request base_request(std::string method, std::string_view path, bool folder) const {
    http::Request request;
    request.method = std::move(method);
    request.url = origin() + url_path(path, folder);
    request.timeouts = layers_.timeouts;
    // A token takes precedence: when both are configured, user name and password are not sent.
    if (token_) {
      request.headers.emplace_back("Authorization", "Bearer " + *token_);
    } else if (basic_) {
      request.basic_auth = basic_;
    }
    return request;
  }

  std::expected<std::vector<DavEntry>, StorageError> propfind(std::string_view path, std::string depth) {
    // Listings and the root use the folder form with a closing "/". For other paths stat() cannot
    // know yet whether they are folders, so they go without.
    http::Request request = base_request("PROPFIND", path, depth == "1" || path.empty());
    request.headers.emplace_back("Depth", depth);
    request.headers.emplace_back("Content-Type", "application/xml; charset=utf-8");
    request.body = std::string(kPropfindBody);
    auto response = http::perform(request);
    if (!response) return std::unexpected(response.error());
    // 207 Multi-Status is the success code of PROPFIND; a plain 200 is treated as a failure.
    if (response->status != 207) return std::unexpected(http::status_error(response->status, "WebDAV PROPFIND"));
    pugi::xml_document doc;
    if (!doc.load_buffer(response->body.data(), response->body.size())) {
      return std::unexpected(StorageError{StorageError::Category::Unexpected, false, "WebDAV answer is not XML"});
    }
    return parse_multistatus(doc);
  }

  // Contains "://" and a host and has no closing "/", as the factory ensures. base_path() and
  // origin() search it without checking again.
  std::string base_url_;
  std::string root_;
  std::optional<std::pair<std::string, std::string>> basic_;
  std::optional<std::string> token_;
  Layers layers_;
};

}  // namespace

std::expected<std::unique_ptr<Service>, std::string> make_webdav_service(const Settings& settings,
                                                                         const Layers& layers) {
  if (auto ok = check_setting_names(settings, {"endpoint", "root", "username", "password", "token"}); !ok) {
    return std::unexpected(ok.error());
  }
  const std::string* endpoint = find_setting(settings, "endpoint");
  if (!endpoint) return std::unexpected("the webdav service needs an endpoint");
  std::string_view url = *endpoint;
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || (url.substr(0, scheme) != "http" && url.substr(0, scheme) != "https")) {
    return std::unexpected("the webdav endpoint must be an http or https URL");
  }
  std::string_view authority = url.substr(scheme + 3, url.find('/', scheme + 3) - (scheme + 3));
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return std::unexpected("the webdav endpoint needs a host and no user information");
  }
  std::string base(url);
  while (base.size() > scheme + 3 && base.back() == '/') base.pop_back();
  const std::string* user = find_setting(settings, "username");
  const std::string* password = find_setting(settings, "password");
  const std::string* token = find_setting(settings, "token");
  std::optional<std::pair<std::string, std::string>> basic;
  // Either of the two is enough to turn on basic login; the missing one is sent as an empty
  // string.
  if (user || password) basic.emplace(user ? *user : "", password ? *password : "");
  const std::string* root = find_setting(settings, "root");
  return std::make_unique<WebDavService>(std::move(base), trim_slashes(root ? *root : ""), std::move(basic),
                                         token ? std::optional<std::string>(*token) : std::nullopt, layers);
}

// Names match exactly, including case. An unknown name comes back as an error message, not as a
// null service.
std::expected<std::unique_ptr<Service>, std::string> make_service(std::string_view name, const Settings& settings,
                                                                  const Layers& layers) {
  if (name == "fs") return make_fs_service(settings, layers);
  if (name == "s3") return make_s3_service(settings, layers);
  if (name == "webdav") return make_webdav_service(settings, layers);
  return std::unexpected(detail::text_format("the storage service {} is not available", name));
}

}  // namespace ambrisa::library::storage
