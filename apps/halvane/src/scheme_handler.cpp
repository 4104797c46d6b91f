/*
 * Serves the "ambrisa" scheme to the web view. A request is read on the main thread into a plain
 * structure, the serving function runs on a worker through the spawn function, and the response
 * returns to the main thread, where the WebKit objects are built. An extra reference keeps the
 * request alive across both hops.
 */
#include "scheme_handler.hpp"

#include <libsoup/soup.h>

#include <memory>

#include "main_thread.hpp"

namespace ambrisa::halvane {
namespace {

struct SchemeState {
  SchemeServer serve;
  Spawn spawn;
};

void finish(WebKitURISchemeRequest* request, desktop::protocol::ProtocolResponse response) {
  // The body moves to the heap and the byte object points into it without a copy. The string is
  // deleted when the last user, such as the stream WebKit still reads, lets go.
  auto* body = new std::string(std::move(response.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                            [](gpointer data) { delete static_cast<std::string*>(data); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* answer =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(answer, response.status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    // The content type is set on the response itself as well as in the header list. The comparison
    // is case-sensitive, so the server must spell the name exactly like this.
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(answer, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
  g_bytes_unref(bytes);
  // Drops the reference taken before the work was spawned.
  g_object_unref(request);
}

void on_request(WebKitURISchemeRequest* request, gpointer state_ptr) {
  auto* state = static_cast<SchemeState*>(state_ptr);
  desktop::protocol::ProtocolRequest parsed;
  const gchar* method = webkit_uri_scheme_request_get_http_method(request);
  parsed.method = method ? method : "GET";
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  parsed.path = path ? path : "/";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    // Of the request's headers only Range is passed on, which lets the server answer with part of
    // a file.
    if (const char* range = soup_message_headers_get_one(headers, "Range")) parsed.range = range;
  }
  // WebKit may drop its own reference once this callback returns, while the answer is still being
  // made.
  g_object_ref(request);
  // The worker uses the bare state pointer, which the web context owns. The workers must be
  // finished before the context is released, as the main program does by joining its pool first.
  state->spawn([state, request, parsed = std::move(parsed)] {
    desktop::protocol::ProtocolResponse response = state->serve(parsed);
    on_main_thread([request, response = std::move(response)]() mutable { finish(request, std::move(response)); });
  });
}

}  // namespace

void register_scheme(WebKitWebContext* context, SchemeServer serve, Spawn spawn) {
  // Freed by the destroy callback given at registration, not by this function.
  auto* state = new SchemeState{std::move(serve), std::move(spawn)};
  webkit_web_context_register_uri_scheme(context, "ambrisa", on_request, state,
                                         [](gpointer data) { delete static_cast<SchemeState*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marked secure so that WebKit does not treat these resources as mixed content, and CORS-enabled
  // so that cross-origin requests can be made to the scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, "ambrisa");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ambrisa");
}

}  // namespace ambrisa::halvane
