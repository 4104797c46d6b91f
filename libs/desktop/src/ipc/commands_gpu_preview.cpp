// The editor's rendered previews: an asset under a list of edit operations at
// the size, quality and region the page asks for, answered with the frame as
// a PNG and the render's identity.
#include "ambrisa/desktop/ipc/commands.hpp"
#include "ambrisa/desktop/rapid_render_request.hpp"
#include "ambrisa/editing/read.hpp"

namespace ambrisa::desktop::ipc {
namespace {

// The arguments both commands take, read in the order the page sends them.
std::expected<RapidRenderRequest, std::string> common_arguments(CommandCall& call) {
  // Quality, region, HDR and sampling are not touched here and keep the struct's defaults, which
  // the recipe command relies on.
  RapidRenderRequest request;
  auto asset = call.arg<std::string>("assetId");
  if (!asset) return std::unexpected(asset.error());
  request.asset_id = std::move(*asset);
  // Taken as raw JSON first and read in a second step, so that the operations reader's own message
  // can be reported as an invalid "operations" argument.
  auto operations = call.arg<nlohmann::json>("operations");
  if (!operations) return std::unexpected(operations.error());
  auto read = editing::read_operations_value(*operations);
  if (!read) return std::unexpected(call.invalid_argument("operations", read.error().text()));
  request.operations = std::move(*read);
  auto width = call.arg<std::uint32_t>("width");
  if (!width) return std::unexpected(width.error());
  auto height = call.arg<std::uint32_t>("height");
  if (!height) return std::unexpected(height.error());
  request.width = *width, request.height = *height;
  return request;
}

// The match is exact and case sensitive: "full" is accepted, "Full" is refused with the list of
// accepted words.
std::expected<render::ZevirPreviewQuality, std::string> quality_argument(CommandCall& call) {
  auto text = call.arg<std::string>("quality");
  if (!text) return std::unexpected(text.error());
  if (*text == "interactive") return render::ZevirPreviewQuality::Interactive;
  if (*text == "refined") return render::ZevirPreviewQuality::Refined;
  if (*text == "full") return render::ZevirPreviewQuality::Full;
  return std::unexpected(call.invalid_argument("quality", "unknown variant `" + *text +
                                                              "`, expected one of `interactive`, `refined`, `full`"));
}

// Has three outcomes: an error for an unreadable value, an empty optional when no region was sent,
// and a region. Callers must check the outer expected before looking at the optional inside.
std::expected<std::optional<render::PreviewRoi>, std::string> roi_argument(CommandCall& call) {
  auto values = call.optional_arg<std::vector<std::uint32_t>>("roi");
  if (!values) return std::unexpected(values.error());
  if (!*values) return std::optional<render::PreviewRoi>{};
  // Has to come before the indexing below, which reads elements 0 to 3 unchecked. A list of three
  // numbers is answered with "invalid length 3, expected 4 elements in sequence".
  if ((*values)->size() != 4) {
    return std::unexpected(call.invalid_argument(
        "roi", "invalid length " + std::to_string((*values)->size()) + ", expected 4 elements in sequence"));
  }
  const auto& v = **values;
  // The four numbers go into the region in the order the page sent them.
  return std::optional<render::PreviewRoi>(render::PreviewRoi{v[0], v[1], v[2], v[3]});
}

// Takes the request by value so that it can be moved on into the render. The state is fetched from
// the call again instead of being passed in.
CommandResult render_reply(CommandCall& call, RapidRenderRequest request) {
  auto state = call.state<shell::AppState>();
  if (!state) return std::unexpected(state.error());
  auto result = run_rapid_render(**state, std::move(request));
  if (!result) return std::unexpected(result.error());
  return gpu_preview_result_json(*result);
}

// Reads its arguments in a fixed order, and the first refusal ends the call, so with several bad
// arguments the page hears about the earliest. Rendering starts once the last one has been read.
CommandResult rapid_gpu_preview(CommandCall& call) {
  auto state = call.state<shell::AppState>();
  if (!state) return std::unexpected(state.error());
  auto request = common_arguments(call);
  if (!request) return std::unexpected(request.error());
  auto quality = quality_argument(call);
  if (!quality) return std::unexpected(quality.error());
  // Replaces the default that common_arguments left in place.
  request->quality = *quality;
  auto roi = roi_argument(call);
  if (!roi) return std::unexpected(roi.error());
  request->roi = *roi;
  auto hdr = call.optional_arg<bool>("hdr");
  if (!hdr) return std::unexpected(hdr.error());
  auto sampling = call.optional_arg<bool>("luminanceSampling");
  if (!sampling) return std::unexpected(sampling.error());
  // Luminance sampling asks for the linear frame, which HDR output would
  // send again: it switches HDR output off.
  request->luminance_sampling = sampling->value_or(false);
  // Depends on luminance_sampling having been set just before. With hdr and sampling both true
  // this gives false; with hdr true and sampling absent it gives true.
  request->hdr = hdr->value_or(false) && !request->luminance_sampling;
  auto result = run_rapid_render(**state, std::move(*request));
  if (!result) return std::unexpected(result.error());
  // The proxy is computed from the finished render, so this step can still fail the command after
  // a successful render.
  if (sampling->value_or(false)) {
    // The samples are optional in the result, and the proxy step dereferences them, so a render
    // without them is answered with an error.
    if (!result->linear_samples) return std::unexpected(std::string("Ambrisa renderer did not return linear luminance samples"));
    auto proxy = luminance_sampling_proxy(*result->linear_samples, result->width, result->height);
    if (!proxy) return std::unexpected(proxy.error());
    // Stored in the result before it is written as JSON, so that the reply is built from one
    // object.
    result->luminance_sampling_proxy = std::move(*proxy);
  }
  return gpu_preview_result_json(*result);
}

// Interactive quality, no region.
CommandResult rapid_gpu_preview_recipe(CommandCall& call) {
  // Checked before the arguments are read, so an unavailable state is reported ahead of a bad
  // argument. render_reply fetches the state again for its own use.
  auto state = call.state<shell::AppState>();
  if (!state) return std::unexpected(state.error());
  auto request = common_arguments(call);
  if (!request) return std::unexpected(request.error());
  return render_reply(call, std::move(*request));
}

}  // namespace

// Both names take the shared arguments; quality, roi, hdr and luminanceSampling are read by the
// first one alone.
void add_gpu_preview_commands(HandlerSet& handlers) {
  handlers.add("rapid_gpu_preview", rapid_gpu_preview);
  handlers.add("rapid_gpu_preview_recipe", rapid_gpu_preview_recipe);
}

}  // namespace ambrisa::desktop::ipc
