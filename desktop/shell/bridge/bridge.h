// The bridge between the page and the shell: one script-message handler with replies, reachable only from
// the top frame of our own origin.
//
// Wire contract (the web interface's bridge client builds exactly the same):
//
// Origin and injection
// - The page is served from zelto://localhost/ (custom scheme, secure and CORS-enabled); a development build
//   loads http://localhost:1420/ instead. Calls are accepted only from the top frame while the web view shows
//   our own origin.
// - Before any page script runs (user script, document start, top frame only) the shell sets
//   window.__ZELTO_OS__ = { platform: "linux", arch: "x86_64", family: "unix", version: "<kernel release>" }.
//
// Calls: page -> shell
//   const result = await window.webkit.messageHandlers.zelto.postMessage({ cmd: "<command>", args: {...} });
// - Resolves with the command's JSON answer (null for "returns nothing"); rejects with an Error whose message
//   is the error text.
// - Unknown command: "Command <name> not found". Wrong argument types: an error text, and nothing is run.
//   Granted plug-in commands not offered here: "<cmd> is not supported on this platform". Plug-in commands
//   outside the grant (e.g. "plugin:clipboard-manager|read_text"): "<cmd> not allowed by the capability
//   grant".
// - The program's own commands (args in lower camel case): get_locale {} -> text; set_locale {locale} ->
// null;
//   get_app_dir {} -> text; show_window {} -> null; hide_window {} -> null; apply_update_now {} -> error;
//   get_update_status {} -> object|null; check_update_now {} -> text;
//   get_windows_service_logs {providerName, maxCount} -> text[];
//   upload_service_log_command {params: UploadLogParams} -> UploadResult.
// - Plug-in commands ("plugin:<plug-in>|<command>"): app|version {} -> "0.3.18";
//   http|fetch {clientConfig: {method, url, headers: [[name, value]...], data: string|null}} -> rid
//   (only http://localhost:<port>/... and http://127.0.0.1:<port>/..., no user part, else
//   "url not allowed on the configured scope: <url>"; no proxy, no redirects);
//   http|fetch_send {rid} -> {status, statusText, url, headers, rid: <body rid>} (rejects with the transport
//   error text); http|fetch_read_body {rid} -> body text (UTF-8, invalid bytes replaced);
//   http|fetch_cancel {rid} -> null; clipboard-manager|write_text {text} -> null;
//   event|listen {event, handler: <number chosen by the page>} -> eventId; event|unlisten {event, eventId} ->
//   null; process|exit {code} -> the program exits; shell|open {path} -> null and opener|open_url {url} ->
//   null (http, https, mailto, tel only).
//
// Events: shell -> page
//   window.dispatchEvent(new CustomEvent("zelto:event", { detail: { event: "<name>", id: <eventId>,
//                                                                   payload: <json> } }))
// - Delivered once per listener registered for that event name. Known event: "update-ready" (UpdateInfo).
//
// How the top frame is told apart: the handler object is visible in every frame, so the top-frame user script
// replaces its postMessage with one that wraps each message as {token, message} with a random token of this
// run, kept in a closure no other frame can read. Messages without the token are refused.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "desktop/shell/bridge/app_handle.h"

namespace zelto::desktop {

class Bridge {
 public:
  // `origin` is "zelto://localhost" (or the development server's origin).
  Bridge(WebKitUserContentManager* content, WebKitWebView* view, AppHandle& app, std::string origin);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Runs a script in the page's main world (events to the page).
  static void run_script(WebKitWebView* view, const std::string& script);

  // Whether a URI belongs to our own origin.
  bool is_own_origin(const char* uri) const;

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  void handle(JSCValue* value, const std::shared_ptr<CallReply>& reply);

  WebKitWebView* view_;
  AppHandle& app_;
  std::string origin_;
  std::string token_;
};

// The kernel release for window.__ZELTO_OS__.
std::string kernel_release();

}  // namespace zelto::desktop
