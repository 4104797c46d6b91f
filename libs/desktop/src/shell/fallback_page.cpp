/*
 * Holds a self-contained HTML page and returns it as a data URL. Styles and button actions are
 * inline, so the page can be shown while no local server is there to deliver anything.
 */
#include "ambrisa/desktop/shell/fallback_page.hpp"

#include <openssl/evp.h>

#include <string_view>
#include <vector>

namespace ambrisa::desktop::shell {
namespace {

// One dark card: the local workspace is not answering, nothing was deleted,
// the shell keeps waiting; retry reloads, close closes the window.
constexpr std::string_view kPage = R"page(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>Ambrisa</title>
<style>
body{margin:0;min-height:100vh;display:grid;place-items:center;background:#111315;color:#e9e7e4;font:15px/1.6 system-ui,sans-serif}
.card{max-width:28em;padding:2em 2.2em;border-radius:14px;background:#1c1f23;box-shadow:0 10px 40px #0008}
.brand{display:flex;gap:.6em;align-items:center;font-weight:600}
.mark{width:1.8em;height:1.8em;border-radius:6px;background:#d9a441;color:#111;display:grid;place-items:center}
small{color:#9aa0a6;text-transform:uppercase;letter-spacing:.08em}
h1{font-size:1.25em;margin:.3em 0 .6em}
.status{color:#b9c0c7;border-left:3px solid #d9a441;padding-left:.7em}
button{margin:1em .6em 0 0;padding:.5em 1.2em;border:0;border-radius:8px;background:#2d3238;color:inherit;font:inherit;cursor:pointer}
button.primary{background:#d9a441;color:#111}
.hint{color:#8a9096;font-size:.9em;margin-top:1.2em}
</style>
</head>
<body>
<div class="card">
<div class="brand"><span class="mark">A</span><span>Ambrisa</span></div>
<small>Local workspace</small>
<h1>本地工作区暂时没有响应</h1>
<p>本地界面服务没有加载。你的原始文件和图库数据都没有被删除。</p>
<p class="status">桌面外壳仍在运行，正在等待本地服务。</p>
<button class="primary" onclick="location.reload()">重试</button><button onclick="window.close()">关闭窗口</button>
<p class="hint">如果问题持续存在，请重新启动 Ambrisa；图库状态会被保留。</p>
</div>
</body>
</html>
)page";

}  // namespace

// Base64 spares the page any URL escaping. Written out directly, the # of its CSS colours would
// start a URL fragment and cut the page short, and quotes, line breaks and the Chinese text would
// need percent codes. The character set is named in the page's own meta tag.
std::string startup_fallback_page() {
  // Every started group of 3 bytes takes 4 characters, and the encoder adds a zero byte at the
  // end. For 10 bytes that is 4 * ((10 + 2) / 3) + 1 = 17; without the extra byte the encoder
  // would write past the buffer.
  std::vector<unsigned char> encoded(4 * ((kPage.size() + 2) / 3) + 1);
  // The returned length does not count the closing zero byte, so building the string from it
  // leaves that byte out.
  int length = EVP_EncodeBlock(encoded.data(), reinterpret_cast<const unsigned char*>(kPage.data()),
                               static_cast<int>(kPage.size()));
  return "data:text/html;base64," + std::string(reinterpret_cast<const char*>(encoded.data()), length);
}

}  // namespace ambrisa::desktop::shell
