// Where each window may navigate. The main window never leaves the program's own origin; the
// payment window, once it has gone to the provider's page, never shows one of our pages again,
// whether a page of the provider navigates there, is redirected there or frames one of them.
#include "desktop/gtk_shell_impl.h"

#include <string_view>

namespace velmora {

namespace {

bool is_our_scheme(const char* uri) {
  char* scheme = g_uri_parse_scheme(uri);
  bool ours = scheme && g_ascii_strcasecmp(scheme, kScheme) == 0;
  g_free(scheme);
  return ours;
}

// The window's answer to a navigation of one of its frames towards `uri`.
bool may_navigate(WindowEntry& entry, const char* uri) {
  if (entry.navigation == NavigationPolicy::OwnPagesOnly)
    return is_own_address(uri);
  if (is_our_scheme(uri))
    return !entry.left_own_pages && is_own_address(uri);
  // about:blank and about:srcdoc are nobody's page: they neither count as leaving nor are
  // refused.
  if (!std::string_view(uri).starts_with("about:"))
    entry.left_own_pages = true;
  return true;
}

}  // namespace

gboolean GtkShell::Impl::on_decide_policy(WebKitWebView*,
                                          WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type,
                                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    return FALSE;
  auto* entry = static_cast<WindowEntry*>(data);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && may_navigate(*entry, uri))
    return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace velmora
