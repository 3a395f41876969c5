/*
 * Answers WebKit's requests for the zelto scheme from the embedded assets. serve wraps
 * serve_asset, so a thrown error still finishes the request with an error. serve_asset checks the
 * origin, resolves the path, decompresses the asset and hands its bytes to WebKit as a stream,
 * with status, type and length headers. register_app_scheme installs serve and marks the scheme
 * secure and CORS-enabled.
 */
#include "desktop/shell/host/scheme.h"

#include <string>
#include <string_view>

#include "desktop/shell/host/assets.h"
#include "desktop/shell/host/callback_guard.h"
#include "desktop/shell/host/log.h"

namespace zelto::desktop {
namespace {

// Paths of the single-page application's routes have no file extension and get the page itself.
const EmbeddedAsset* resolve(std::string_view path) {
  // The root and an empty path both get the page.
  if (path.empty() || path == "/") return find_embedded_asset("/index.html");
  if (const EmbeddedAsset* asset = find_embedded_asset(path)) return asset;
  // A path without '/' makes rfind return npos, and npos + 1 wraps to 0, giving the whole path.
  // "/settings/profile" gives "profile", which has no dot, so it gets the page;
  // "/assets/missing.js" has a dot, so it gets nullptr.
  std::string_view last = path.substr(path.rfind('/') + 1);
  if (last.find('.') == std::string_view::npos) return find_embedded_asset("/index.html");
  return nullptr;
}

void fail(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve_asset(WebKitURISchemeRequest* request) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string_view path = raw_path ? raw_path : "/";
  if (!uri.starts_with(std::string(kAppOrigin) + "/")) return fail(request, "unknown host");
  const EmbeddedAsset* asset = resolve(path);
  if (asset == nullptr) return fail(request, "not found: " + std::string(path));
  auto bytes = decompress_asset(*asset);
  if (!bytes) {
    log_error(target::kMain, "embedded asset " + std::string(asset->path) + " does not decompress");
    return fail(request, "broken asset: " + std::string(asset->path));
  }
  const std::size_t size = bytes->size();
  // The decompressed text moves to the heap so GBytes can own it without a copy; the free function
  // deletes it when the last reference drops.
  auto* owned = new std::string(std::move(*bytes));
  GBytes* data = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  // The stream holds its own reference, so this one can be released at once; the same holds for
  // the stream once the response has it.
  g_bytes_unref(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  const std::string type(mime_type_for(asset->path));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // With own headers, fetch() reads Content-Type only from them.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  // Taken from the decompressed size, the same length given to the response stream.
  soup_message_headers_append(headers, "Content-Length", std::to_string(size).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  // When the guarded call reports failure, the request is finished with an error, so WebKit is not
  // left waiting.
  if (!run_guarded("page request", [request] { serve_asset(request); })) fail(request, "internal error");
}

}  // namespace

void register_app_scheme(WebKitWebContext* context) {
  // serve needs no user data, so no destroy function is given.
  webkit_web_context_register_uri_scheme(context, kAppScheme, serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
}

}  // namespace zelto::desktop
