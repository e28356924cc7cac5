// The app:// scheme: our page's files from the asset source, each with the policy header.

#include <memory>
#include <string>

#include "desktop/gui/gtk/gtk_gui_impl.h"
#include "desktop/gui/page_gate.h"

namespace quillo::desktop::gui {

namespace {

// What one registration of the scheme gives every request: the asset source and the policy text.
// serve reads it, and the context's destroy callback deletes it.
struct Scheme {
    std::shared_ptr<const AssetSource> assets;
    std::string policy;
};

// Answers one app: request. A URI that fails is_app_uri, or a missing asset source, gets a
// not-found error. Otherwise the request gets the file at its path, or the source's document when
// no file matches, so an unknown path such as /downloads/3 gets the page itself.
void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto* scheme = static_cast<const Scheme*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (uri == nullptr || !is_app_uri(uri) || !scheme->assets) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<Asset> found = scheme->assets->find(path != nullptr ? path : "/");
    Asset asset = found ? std::move(*found) : scheme->assets->document();
    // An asset without bytes goes out as an empty body of length 0.
    auto bytes = asset.bytes ? asset.bytes : std::make_shared<const std::string>();

    // The stream reads the asset's own buffer, which it keeps alive until WebKit is done.
    auto* keep = new std::shared_ptr<const std::string>(bytes);
    GBytes* body = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(),
        [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, keep);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
    webkit_uri_scheme_response_set_content_type(response, asset.mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // With an empty policy, no Content-Security-Policy header is added at all.
    if (!scheme->policy.empty()) {
        soup_message_headers_append(headers, "Content-Security-Policy", scheme->policy.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Each of these three was made here, so each is released here once the request is finished.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, std::shared_ptr<const AssetSource> assets,
                         std::string content_security_policy) {
    // Owned by the context, which may outlive the Gui by a little.
    auto* scheme = new Scheme{std::move(assets), std::move(content_security_policy)};
    // Each request for an app: URI in this context goes to serve, with the Scheme as its data.
    webkit_web_context_register_uri_scheme(
        context, "app", serve, scheme, [](gpointer p) { delete static_cast<Scheme*>(p); });
}

}  // namespace quillo::desktop::gui
