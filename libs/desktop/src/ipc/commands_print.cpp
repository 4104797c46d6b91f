// The print commands: a page prepared from an image file, and its submission
// to the printing service once it is proven unchanged.
#include "ambrisa/desktop/ipc/commands.hpp"
#include "ambrisa/desktop/print_pages.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"

namespace ambrisa::desktop::ipc {
namespace {

using shell::AppState;
using Json = nlohmann::ordered_json;

// Prepares a page image under the cache root and later submits it for printing. The path and
// outputBlob answered by the first command correspond to the path and expectedBlob read by the
// second, which resolves them against the same cache root before the print service sees the page.
// Arguments are read one by one, and the first bad one ends the command before any page work.
CommandResult prepare_page(CommandCall& call) {
  auto state = call.state<AppState>();
  if (!state) return std::unexpected(state.error());
  PrintPageRequest request;
  auto path = call.arg<std::string>("path");
  if (!path) return std::unexpected(path.error());
  request.source = *path;
  // Pairs each key with the member it fills, so the three sizes share one reading path. The order
  // decides which error is reported when several are bad.
  for (auto [key, member] : {std::pair{"paperWidthMm", &PrintPageRequest::paper_width_mm},
                             std::pair{"paperHeightMm", &PrintPageRequest::paper_height_mm},
                             std::pair{"marginMm", &PrintPageRequest::margin_mm}}) {
    auto value = call.arg<float>(key);
    if (!value) return std::unexpected(value.error());
    request.*member = *value;
  }
  auto dpi = call.arg<std::uint32_t>("dpi");
  if (!dpi) return std::unexpected(dpi.error());
  request.dpi = *dpi;
  auto sharpen = call.arg<float>("sharpenPercent");
  if (!sharpen) return std::unexpected(sharpen.error());
  request.sharpen_percent = *sharpen;
  // An optional argument has two layers: the outer one fails on a bad value, the inner one is
  // empty when the argument is absent, and that emptiness is passed on to the request.
  auto mode = call.optional_arg<std::string>("fitMode");
  if (!mode) return std::unexpected(mode.error());
  request.fit_mode = *mode;
  auto fill_x = call.optional_arg<float>("fillX");
  if (!fill_x) return std::unexpected(fill_x.error());
  auto fill_y = call.optional_arg<float>("fillY");
  if (!fill_y) return std::unexpected(fill_y.error());
  request.fill_x = *fill_x;
  request.fill_y = *fill_y;
  auto page = prepare_print_page((*state)->cache_root, request);
  if (!page) return std::unexpected(page.error());
  return Json{{"path", page->path.string()}, {"outputBlob", page->output_blob}, {"width", page->width},
              {"height", page->height}}
      .dump();
}

CommandResult print_file(CommandCall& call) {
  auto state = call.state<AppState>();
  if (!state) return std::unexpected(state.error());
  auto path = call.arg<std::string>("path");
  if (!path) return std::unexpected(path.error());
  auto blob = call.arg<std::string>("expectedBlob");
  if (!blob) return std::unexpected(blob.error());
  // Submission uses the resolved page, not the path from the call, so this step must stay before
  // submit.
  auto page = resolve_print_page_path((*state)->cache_root, *path, *blob);
  if (!page) return std::unexpected(page.error());
  auto receipt = (*state)->print_service->submit(*page);
  if (!receipt) return std::unexpected(receipt.error());
  return Json{{"handler", receipt->handler}, {"receipt", receipt->receipt}}.dump();
}

}  // namespace

void add_print_commands(HandlerSet& handlers) {
  handlers.add("rapid_prepare_print_page", prepare_page);
  handlers.add("rapid_print_file", print_file);
}

}  // namespace ambrisa::desktop::ipc
