// The custom URI scheme of the embedded page: velomar://localhost/<asset>.
#include "../assets.hpp"
#include "platform.hpp"
#include "velomar/host/url_scope.hpp"

namespace velomar::host::detail {
namespace {

// Ends a request with an empty text/plain body and the given status, used for every failure of
// this scheme.
void finish_with_status(WebKitURISchemeRequest* request, int status, const char* reason) {
    support::GObjectRef<GInputStream> empty(g_memory_input_stream_new());
    support::GObjectRef<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(empty.get(), 0));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(response.get(), "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto& core = *static_cast<AppCore*>(data);
    auto url = parse_url(webkit_uri_scheme_request_get_uri(request));
    if (!url || url->host != kPageHost || !url->port.empty()) {
        finish_with_status(request, 404, "Not Found");
        return;
    }
    auto asset = serve_asset(core.context, url->path);
    if (!asset) {
        finish_with_status(request, 404, "Not Found");
        return;
    }
    // The body moves into a shared string whose buffer the GBytes points at; the heap-held
    // shared_ptr copy is deleted by the free function, keeping the text alive until the last
    // reference to the bytes goes.
    auto body = std::make_shared<std::string>(std::move(asset->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(),
        [](gpointer p) { delete static_cast<std::shared_ptr<std::string>*>(p); },
        new std::shared_ptr<std::string>(body));
    support::GObjectRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes); // the stream keeps it
    support::GObjectRef<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body->size())));
    webkit_uri_scheme_response_set_content_type(response.get(), asset->content_type.c_str());
    // The content type is set on the response and again among the headers, where a non-empty CSP
    // from the asset joins it.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
    if (!asset->csp.empty()) {
        soup_message_headers_append(headers, "Content-Security-Policy", asset->csp.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

} // namespace

void register_page_scheme(AppCore& core, WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context, kPageScheme, on_scheme_request, &core,
                                           nullptr);
    // The scheme is registered as secure and CORS-enabled with the context's security manager.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
}

bool page_is_embedded(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    // A view that has loaded nothing yet has no URI and counts as not embedded.
    if (uri == nullptr) {
        return false;
    }
    auto url = parse_url(uri);
    return url && url->origin() == kPageOrigin;
}

} // namespace velomar::host::detail
