/*
 * Answers the thumbnail and original routes by checking the path parameters, then running the
 * media core's blocking call through run_blocking. Neither handler looks at a token, since
 * Service::route applies the route's guard before it calls a handler. Each task gets its own
 * copies of what it needs, and response_of turns the core's result, good or bad, into the
 * HttpResponse that the handler returns.
 */
#include "media/media_routes.hpp"

#include "ambrisa/commands/media/media_answers.hpp"
#include "http/bearer.hpp"
#include "http/blocking_call.hpp"
#include "http/server_error.hpp"

namespace corbrin {
namespace {

namespace asio = boost::asio;
using ambrisa::platform::Uuid;

HttpResponse error_response(ServerError error) { return server_error_response(std::move(error)); }

// Visible ASCII and tab only; anything else is treated as if the header were absent.
bool visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::optional<std::string_view> visible_header(const HttpRequest& request, std::string_view name) {
  auto value = request.header(name);
  if (value && !visible_ascii(*value)) return std::nullopt;
  return value;
}

// Malformed text gives nullopt, which both handlers turn into an InvalidRequest before the library
// is used.
std::optional<Uuid> parse_asset_id(const RouteContext& context) {
  auto parsed = Uuid::parse(context.params.at("asset_id"));
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The media core's answer as a response.
HttpResponse response_of(ambrisa::commands::MediaResult answer) {
  if (!answer) return error_response(server_error_of(std::move(answer.error())));
  HttpResponse response;
  response.status = answer->status;
  for (auto& [name, value] : answer->headers) response.add_header(name, std::move(value));
  response.body = std::move(answer->body);
  return response;
}

// Owns its text, unlike the view from visible_header, so a task can carry it to the blocking
// executor.
std::optional<std::string> header_copy(const HttpRequest& request, std::string_view name) {
  auto value = visible_header(request, name);
  return value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
}

}  // namespace

asio::awaitable<HttpResponse> media_thumbnail(RouteContext& context) {
  const std::string tier = context.params.at("tier");
  // The tier is checked here so that an unknown name is refused before any blocking work is
  // queued.
  if (tier != "tiny" && tier != "grid" && tier != "preview") {
    co_return error_response(server_errors::InvalidRequest{"invalid thumbnail tier"});
  }
  const auto asset_id = parse_asset_id(context);
  if (!asset_id) co_return error_response(server_errors::InvalidRequest{"assetId must be a UUID"});
  auto library = context.state.library_context;
  if (!library) co_return error_response(server_errors::Library{"the library context is not available"});
  // Everything is captured by value, including the library handle, so the task reads neither
  // context nor the request while it runs elsewhere.
  auto task = [library, space = context.state.space, id = *asset_id, tier,
               sent = header_copy(context.request, "if-none-match")] {
    return response_of(ambrisa::commands::thumbnail_answer(*library, space, id, tier, sent));
  };
  co_return co_await run_blocking(context.blocking, std::move(task));
}

asio::awaitable<HttpResponse> media_original(RouteContext& context) {
  const auto asset_id = parse_asset_id(context);
  if (!asset_id) co_return error_response(server_errors::InvalidRequest{"assetId must be a UUID"});
  auto library = context.state.library_context;
  if (!library) co_return error_response(server_errors::Library{"the library context is not available"});
  // HEAD is reduced to a flag and passed to the core together with the range, so the handler
  // itself has no separate path for it.
  auto task = [library, space = context.state.space, id = *asset_id, head = context.request.method == "HEAD",
               range = header_copy(context.request, "range")] {
    return response_of(ambrisa::commands::original_answer(*library, space, id, head, range));
  };
  co_return co_await run_blocking(context.blocking, std::move(task));
}

}  // namespace corbrin
