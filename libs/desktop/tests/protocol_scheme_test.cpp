/*
 * Checks how the desktop answers requests for its stored web UI, which requests it passes to the
 * media handler and which get an error reply. store() compresses in-memory files with Brotli into
 * the asset list that UiAssets is built from, and serve_scheme is then run over a table of
 * requests. Two further tests check which addresses count as the desktop's own pages and the form
 * of the fallback page's data address.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <vector>

#include "ambrisa/desktop/protocol/scheme.hpp"
#include "ambrisa/desktop/shell/fallback_page.hpp"

namespace ambrisa::desktop::protocol {
namespace {

// The plain bytes are kept because the expected bodies and lengths are taken from them. packed
// starts empty and is filled by store(); the assets get pointers into it, so the list must stay
// alive and unchanged while they are in use.
struct StoredFile {
  std::string path;
  std::string bytes;
  std::vector<std::uint8_t> packed;
};

// Files stored the way the build stores the web UI.
std::vector<EmbeddedAsset> store(std::vector<StoredFile>& files) {
  std::vector<EmbeddedAsset> assets;
  for (StoredFile& file : files) {
    file.packed.resize(BrotliEncoderMaxCompressedSize(file.bytes.size()) + 16);
    // Goes in as the room in the buffer and comes out as the length written, so it has to be set
    // before the call.
    std::size_t size = file.packed.size();
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                      file.bytes.size(), reinterpret_cast<const std::uint8_t*>(file.bytes.data()),
                                      &size, file.packed.data()));
    // The packed buffer keeps its full capacity, so the compressed length travels separately, next
    // to the length of the plain bytes.
    assets.push_back(EmbeddedAsset{file.path, file.packed.data(), size, file.bytes.size()});
  }
  return assets;
}

TEST(Scheme, ServesStoredFilesAndRoutesMedia) {
  std::vector<StoredFile> files = {{"/index.html", "<!doctype html><p>hi</p>", {}},
                                   {"/assets/app.js", std::string(5000, 'x') + "done", {}},
                                   {"/broken.css", "body{}", {}}};
  std::vector<EmbeddedAsset> assets = store(files);
  // "body{}" has only 6 bytes, so the GET for /broken.css must end in a 500 and not in wrong
  // content.
  assets[2].size = 99;  // a stored size that does not match: damaged
  UiAssets ui(assets);
  // No stored file or error row expects 418, so that status proves the handler was reached, and
  // the body shows which path it got.
  MediaHandler media = [](const ProtocolRequest& request) { return error_response(418, "media " + request.path); };

  struct Case {
    std::string method;
    std::string path;
    bool with_media;
    std::uint16_t status;
    std::string body;
    std::string type;
  };
  // Paths are matched by exact case, so /Index.html is not found. Without a handler a media path
  // gives 503, while /originals/abc gives 404: sharing the first letters with /original/ does not
  // make it a media path.
  const Case cases[] = {
      {"GET", "/", true, 200, files[0].bytes, "text/html; charset=utf-8"},
      {"GET", "/index.html", true, 200, files[0].bytes, "text/html; charset=utf-8"},
      {"HEAD", "/assets/app.js", true, 200, "", "text/javascript; charset=utf-8"},
      {"GET", "/assets/app.js", true, 200, files[1].bytes, "text/javascript; charset=utf-8"},
      {"GET", "/missing.js", true, 404, "not found", "text/plain; charset=utf-8"},
      {"GET", "/Index.html", true, 404, "not found", "text/plain; charset=utf-8"},
      {"POST", "/index.html", true, 405, "method not allowed", "text/plain; charset=utf-8"},
      {"GET", "/broken.css", true, 500, "stored file is damaged", "text/plain; charset=utf-8"},
      {"GET", "//thumbnail/x/grid", true, 418, "media //thumbnail/x/grid", "text/plain; charset=utf-8"},
      {"GET", "/original/abc", true, 418, "media /original/abc", "text/plain; charset=utf-8"},
      {"GET", "/motion", true, 418, "media /motion", "text/plain; charset=utf-8"},
      {"GET", "/derived/abc", false, 503, kNoLocalBackend, "text/plain; charset=utf-8"},
      {"GET", "/originals/abc", false, 404, "not found", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    ProtocolRequest request{c.method, c.path, std::nullopt};
    ProtocolResponse response = serve_scheme(ui, c.with_media ? media : MediaHandler{}, request);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(response.body, c.body) << c.method << " " << c.path;
    // Stops the test here, as the next line dereferences the pointer.
    ASSERT_NE(response.header("Content-Type"), nullptr);
    EXPECT_EQ(*response.header("Content-Type"), c.type) << c.path;
  }
  ProtocolResponse head = serve_scheme(ui, media, ProtocolRequest{"HEAD", "/assets/app.js", std::nullopt});
  // A HEAD reply has an empty body but still states the uncompressed length, here 5000 + 4 = 5004.
  EXPECT_EQ(*head.header("Content-Length"), std::to_string(files[1].bytes.size()));
  ProtocolResponse missing = serve_scheme(ui, {}, ProtocolRequest{"GET", "/derived/x", std::nullopt});
  // no-store keeps the reply for the absent back end out of caches, so a later request for the
  // same path is asked afresh.
  EXPECT_EQ(*missing.header("Cache-Control"), "no-store");
}

TEST(Scheme, OnlyTheDesktopsOwnPages) {
  struct Case {
    std::string uri;
    bool own;
  };
  // The scheme and the whole host must match, and the host must be followed by the end, a slash or
  // a question mark. A bare prefix test would accept ambrisa.localhost.example.com and
  // ambrisa.localhostx.
  const Case cases[] = {
      {"ambrisa://ambrisa.localhost/index.html", true},
      {"ambrisa://ambrisa.localhost", true},
      {"ambrisa://ambrisa.localhost/", true},
      {"ambrisa://ambrisa.localhost?x=1", true},
      {"ambrisa://ambrisa.localhost.example.com/", false},
      {"ambrisa://ambrisa.localhostx/", false},
      {"ambrisa://other/index.html", false},
      {"https://ambrisa.localhost/", false},
      {"http://example.com/ambrisa://ambrisa.localhost/", false},
      {"data:text/html,hi", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_own_page(c.uri), c.own) << c.uri;
}

TEST(FallbackPage, IsADataAddressOfTheBuiltInPage) {
  std::string page = shell::startup_fallback_page();
  ASSERT_EQ(page.rfind("data:text/html;base64,", 0), 0u);
  // 22 is the length of the prefix checked above; the rest must be plain base64.
  std::string encoded = page.substr(22);
  EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  // Padded base64 writes 4 characters for every 3 bytes or part of them.
  EXPECT_EQ(encoded.size() % 4, 0u);
}

}  // namespace
}  // namespace ambrisa::desktop::protocol
