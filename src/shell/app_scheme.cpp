// The app origin: every request is answered from the embedded table, none reaches the
// network.
#include "shell/shell.h"

namespace tolvan::shell {
namespace {

void on_request(WebKitURISchemeRequest* request, gpointer) {
  Shell& shell = the_shell();
  auto answer = serve_app_request(*shell.files, webkit_uri_scheme_request_get_uri(request), kAppOrigin);
  // The body moves to the heap because WebKit may read the stream after this handler has returned.
  // The GBytes points into the string without copying it and deletes it when its last reference
  // goes.
  auto* body = new std::string(std::move(answer.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  // The response takes over the headers here, so they are not released below; the other objects
  // are, since this function still holds its own reference to each.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_app_scheme(Shell& shell) {
  webkit_web_context_register_uri_scheme(shell.web_context, kAppScheme, on_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(shell.web_context);
  // As a secure scheme it raises no mixed content warnings within an https page; CORS-enabled, it
  // can be the target of CORS requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
}

}  // namespace tolvan::shell
