/*
 * Carries page calls from the web view's script-message handler to the program's commands and
 * plug-ins. The constructor injects a top-frame script that stamps each message with a per-run
 * random token. on_message wraps the WebKit reply in a WebKitReply and passes it to handle. handle
 * checks the origin and the token, then routes the call by its command name. A WebKitReply answers
 * at most once and rejects on destruction if nothing answered.
 */
#include "desktop/shell/bridge/bridge.h"

#include <sys/random.h>
#include <sys/utsname.h>

#include "desktop/shell/bridge/commands.h"
#include "desktop/shell/bridge/page_call.h"
#include "desktop/shell/bridge/plugins.h"
#include "desktop/shell/host/callback_guard.h"
#include "desktop/shell/host/log.h"
#include "desktop/shell/host/main_thread.h"

namespace zelto::desktop {
namespace {

constexpr const char* kHandlerName = "zelto";

// Answers one script message exactly once. WebKit objects are released on the main thread even when the
// last owner of the reply is a worker.
class WebKitReply : public CallReply {
 public:
  // Takes its own references on the reply and the JavaScript context, so both outlive the signal
  // handler while a worker still holds the answer.
  WebKitReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

  ~WebKitReply() override {
    // The fields are copied into locals because the release may run on the main thread after this
    // object is gone.
    auto* reply = reply_;
    auto* context = context_;
    bool answered = answered_;
    auto release = [reply, context, answered]() {
      if (!answered)
        webkit_script_message_reply_return_error_message(reply, "The call was dropped unanswered");
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (g_main_context_is_owner(g_main_context_default())) {
      release();
    } else {
      post_to_main(release);
    }
  }

  void resolve_json_text(const std::string& text) override {
    if (answered_) return;
    answered_ = true;
    // The JSON text is parsed in the page's own context, so the page receives an ordinary value;
    // the local reference is dropped afterwards.
    JSCValue* result = jsc_value_new_from_json(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, result);
    g_object_unref(result);
  }

  void reject(const std::string& message) override {
    if (answered_) return;
    answered_ = true;
    webkit_script_message_reply_return_error_message(reply_, message.c_str());
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool answered_ = false;
};

std::string random_token() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked, or return -1; the loop keeps asking until all 16
  // bytes are filled.
  while (filled < sizeof bytes) {
    ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  // Each byte becomes two lowercase hex digits, high nibble first: 0xa3 gives "a3", so the token
  // has 32 characters.
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 0xf];
  }
  return token;
}

// The token is hex only, so it sits inside single quotes without escaping. Both defineProperty
// calls leave the property non-configurable, so the page cannot redefine or delete it.
std::string injection_script(const std::string& token) {
  nlohmann::json os = {
      {"platform", "linux"}, {"arch", "x86_64"}, {"family", "unix"}, {"version", kernel_release()}};
  // WebKit may hand out a fresh handler object later (when frames come and go), so the wrapper sits on the
  // handler prototype of the top frame's realm; other frames have realms and prototypes of their own.
  return "(() => {\n"
         "  Object.defineProperty(window, '__ZELTO_OS__', { value: Object.freeze(" +
         os.dump() +
         ") });\n"
         "  const handler = window.webkit && window.webkit.messageHandlers && "
         "window.webkit.messageHandlers.zelto;\n"
         "  if (!handler) return;\n"
         "  const prototype = Object.getPrototypeOf(handler);\n"
         "  const post = prototype.postMessage;\n"
         "  const token = '" +
         token +
         "';\n"
         "  Object.defineProperty(prototype, 'postMessage', {\n"
         "    value: function postMessage(message) { return post.call(this, { token, message }); },\n"
         "    writable: false, configurable: false,\n"
         "  });\n"
         "})();\n";
}

}  // namespace

std::string kernel_release() {
  struct utsname name {};
  if (uname(&name) != 0) return "unknown";
  return name.release;
}

Bridge::Bridge(WebKitUserContentManager* content, WebKitWebView* view, AppHandle& app, std::string origin)
    : view_(view), app_(app), origin_(std::move(origin)), token_(random_token()) {
  // Runs at document start in the top frame only, so the wrapper is in place before any page
  // script runs.
  WebKitUserScript* script =
      webkit_user_script_new(injection_script(token_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-with-reply-received::zelto", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
}

void Bridge::run_script(WebKitWebView* view, const std::string& script) {
  // No cancellable and no callback: the script's result and any error are discarded.
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

bool Bridge::is_own_origin(const char* uri) const {
  if (uri == nullptr) return false;
  std::string_view text(uri);
  return text.starts_with(origin_) && (text.size() == origin_.size() || text[origin_.size()] == '/');
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self) {
  // A call that fails inside is refused, and the failure stays on this side of WebKit.
  std::shared_ptr<WebKitReply> answer;
  // The reject is sent only if the guarded work failed and the reply object was made. A reject
  // after an earlier answer does nothing.
  if (!run_guarded("page call",
                   [&] {
                     answer = std::make_shared<WebKitReply>(reply, jsc_value_get_context(value));
                     static_cast<Bridge*>(self)->handle(value, answer);
                   }) &&
      answer) {
    answer->reject("the call failed inside the program");
  }
  return TRUE;
}

void Bridge::handle(JSCValue* value, const std::shared_ptr<CallReply>& reply) {
  // Checked on every call against the URI shown at that moment, so after navigating off the own
  // origin, calls are refused.
  if (!is_own_origin(webkit_web_view_get_uri(view_))) {
    return reply->reject("calls are accepted only from the application's own pages");
  }
  char* text = jsc_value_to_json(value, 0);
  // A null conversion is passed on as the text null. read_page_call returns either the call or a
  // refusal text that becomes the rejection.
  auto call = read_page_call(text ? text : "null", token_);
  g_free(text);
  if (auto* refused = std::get_if<std::string>(&call)) return reply->reject(*refused);
  auto& [cmd, args] = std::get<PageCall>(call);
  // Commands with the "plugin:" prefix go to the plug-in dispatcher with the reply; for the
  // others, a false result from the app commands means no such command.
  if (cmd.starts_with("plugin:")) return invoke_plugin_command(cmd, args, reply, app_);
  if (!invoke_app_command(cmd, args, reply, app_)) reply->reject("Command " + cmd + " not found");
}

}  // namespace zelto::desktop
