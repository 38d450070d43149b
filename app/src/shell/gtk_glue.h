#pragma once
// Small pieces of GLib, GTK and WebKit glue that the window's files share.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace larkostra::shell {

// Runs `f` on the main thread: at once when called from the running loop, else
// queued to it. (g_main_context_invoke would run it on the calling thread
// whenever the loop is not running yet, or any more.)
inline void on_main(std::function<void()> f) {
  if (g_main_context_is_owner(g_main_context_default())) return f();
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(f)),
      [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// g_signal_connect for a captureless lambda.
template <class F>
void connect(gpointer object, const char* signal, F* handler, gpointer data) {
  g_signal_connect(object, signal, reinterpret_cast<GCallback>(handler), data);
}

inline GBytes* bytes_of(std::vector<std::uint8_t> v) {
  auto* held = new std::vector<std::uint8_t>(std::move(v));
  return g_bytes_new_with_free_func(
      held->data(), held->size(),
      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, held);
}

inline GBytes* bytes_of(std::string_view s) {
  return g_bytes_new(s.data(), s.size());
}

// Answers a scheme request (on the main thread) and drops our reference on it.
inline void finish(WebKitURISchemeRequest* req, int status, std::string_view type, GBytes* body,
                   const std::string* policy = nullptr) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* r =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(r, static_cast<guint>(status), nullptr);
  const std::string t(type);
  webkit_uri_scheme_response_set_content_type(r, t.c_str());
  // fetch() sees only the headers set here, not the content type above.
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", t.c_str());
  if (policy) soup_message_headers_append(h, "Content-Security-Policy", policy->c_str());
  webkit_uri_scheme_response_set_http_headers(r, h);
  webkit_uri_scheme_request_finish_with_response(req, r);
  g_object_unref(r);
  g_object_unref(stream);
  g_bytes_unref(body);
  g_object_unref(req);
}

inline void answer_text(WebKitURISchemeRequest* req, int status, std::string_view text) {
  finish(req, status, "text/plain; charset=utf-8", bytes_of(text));
}

inline void answer_json(WebKitURISchemeRequest* req, std::string_view json) {
  finish(req, 200, "application/json", bytes_of(json));
}

}  // namespace larkostra::shell
