// The web context of every view: nothing kept on disk, the program's pages served from the
// options' asset loader through the "velmora" URI scheme to the program's own documents only,
// and the WebDriver sessions of the --automation test switch.
#include "desktop/gtk_shell_impl.h"

#include <optional>
#include <string>

namespace velmora {

std::string page_address(const std::string& url) {
  if (url.find("://") != std::string::npos)
    return url;
  std::string_view path = url;
  while (!path.empty() && path.front() == '/')
    path.remove_prefix(1);
  return std::string(kOrigin) + "/" + std::string(path);
}

bool is_own_address(std::string_view uri) {
  return starts_with(uri, std::string(kOrigin) + "/");
}

void GtkShell::Impl::init_web_context() {
  // Nothing of the pages is kept on disk: no cache, cookies, local storage or databases.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  webkit_web_context_register_uri_scheme(web_context, kScheme, serve_asset, this, nullptr);
  // Our pages are a secure context. Only documents of our own scheme may display (embed,
  // frame, run or style with) its addresses, and it is not CORS-enabled, so a document of
  // another origin can neither read nor load them; serve_asset refuses such requests again.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_display_isolated(security, kScheme);
}

// Whether a request of our scheme comes from one of our own documents: a view of our
// windows whose top document is one of our pages, in a window that has not gone to another
// page (the payment window after its form took it to the provider).
bool GtkShell::Impl::request_from_own_document(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (!view)
    return false;
  for (auto& [label, entry] : windows) {
    if (entry->view != view)
      continue;
    const char* shown = webkit_web_view_get_uri(view);
    return !entry->left_own_pages && shown && is_own_address(shown);
  }
  return false;
}

void GtkShell::Impl::serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request)
                         ? webkit_uri_scheme_request_get_path(request)
                         : "";
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (!impl->request_from_own_document(request)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                                        "served to the program's own pages only");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::optional<PageAsset> asset;
  if (is_own_address(uri))
    asset = impl->options.load_asset(path);
  int status = asset ? 200 : 404;
  std::string mime = asset ? std::move(asset->mime) : "text/plain";
  auto* owned = new std::string(asset ? std::move(asset->bytes) : "Not Found");
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string content_type = starts_with(mime, "text/") ? mime + "; charset=utf-8" : mime;
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Content-Length",
                              std::to_string(g_bytes_get_size(bytes)).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// --- WebDriver sessions ----------------------------------------------------------------

void GtkShell::Impl::on_automation_started(WebKitWebContext*,
                                           WebKitAutomationSession* session,
                                           gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  const DesktopIdentity& identity = impl->options.identity;
  webkit_application_info_set_name(info, identity.name.c_str());
  webkit_application_info_set_version(info, static_cast<guint64>(identity.major),
                                      static_cast<guint64>(identity.minor),
                                      static_cast<guint64>(identity.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), impl);
}

WebKitWebView* GtkShell::Impl::on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (impl->automation_view_given)
    return nullptr;
  WindowEntry* main = impl->find("main");
  if (!main)
    return nullptr;
  impl->automation_view_given = true;
  return main->view;
}

}  // namespace velmora
