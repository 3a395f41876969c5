/*
 * Dispatches the page's plug-in commands. invoke_plugin_command refuses any identifier the
 * capability grant does not allow, then runs the matching entry of a fixed table with an ArgReader
 * over the call's arguments. It refuses identifiers the table lacks. Entries answer through the
 * reply, the HTTP ones through the HttpPlugin held by the AppHandle. Opening a URL or path checks
 * it against the external-URL scope before starting a fixed opener program.
 */
#include "desktop/shell/bridge/plugins.h"

#include <gtk/gtk.h>

#include <array>
#include <functional>
#include <string_view>

#include "desktop/shell/bridge/autostart.h"
#include "desktop/shell/bridge/commands_args.h"
#include "desktop/shell/bridge/events.h"
#include "desktop/shell/bridge/grant.h"
#include "desktop/shell/bridge/http_plugin.h"
#include "desktop/shell/host/manifest.h"

namespace zelto::desktop {
namespace {

// An absolute path, because open_external_url spawns without a PATH search.
constexpr const char* kUrlOpener = "/usr/bin/xdg-open";

using Handler = std::function<void(ArgReader&, const nlohmann::json&, const ReplyPtr&, AppHandle&)>;

// One table entry: the full identifier it answers and its code. Handlers get both the reader and
// the raw arguments; the HTTP ones read the raw JSON themselves.
struct PluginHandler {
  std::string_view identifier;
  Handler run;
};

// Shared by shell|open and opener|open_url, which differ only in the argument key; a missing or
// non-text value, or a URL outside the scope, is refused before any program starts.
void open_from_page(ArgReader& args, std::string_view key, const ReplyPtr& reply) {
  auto url = args.text(key);
  if (!url) return reply->reject(args.error());
  if (!grant::external_url_allowed(*url))
    return reply->reject("url not allowed on the configured scope: " + *url);
  std::string error = open_external_url(*url);
  error.empty() ? reply->resolve(nullptr) : reply->reject(error);
}

// Searched linearly by exact identifier; a granted identifier absent here is answered as
// unsupported.
const std::array<PluginHandler, 14> kHandlers = {{
    {"plugin:app|version", [](ArgReader&, const nlohmann::json&, const ReplyPtr& reply,
                              AppHandle& app) { reply->resolve(app.context.version); }},
    {"plugin:autostart|enable",
     [](ArgReader&, const nlohmann::json&, const ReplyPtr& reply, AppHandle& app) {
       auto program = autostart::own_program();
       if (!program) return reply->reject("failed to read the program's own path");
       auto error =
           autostart::enable(autostart::entry_path(app.context.identifier), *program, app.context.identifier);
       error ? reply->reject(*error) : reply->resolve(nullptr);
     }},
    {"plugin:autostart|disable",
     [](ArgReader&, const nlohmann::json&, const ReplyPtr& reply, AppHandle& app) {
       auto error = autostart::disable(autostart::entry_path(app.context.identifier));
       error ? reply->reject(*error) : reply->resolve(nullptr);
     }},
    {"plugin:autostart|is_enabled",
     [](ArgReader&, const nlohmann::json&, const ReplyPtr& reply, AppHandle& app) {
       reply->resolve(autostart::is_enabled(autostart::entry_path(app.context.identifier)));
     }},
    {"plugin:http|fetch", [](ArgReader&, const nlohmann::json& args, const ReplyPtr& reply,
                             AppHandle& app) { app.http.fetch(args, reply); }},
    {"plugin:http|fetch_send", [](ArgReader&, const nlohmann::json& args, const ReplyPtr& reply,
                                  AppHandle& app) { app.http.fetch_send(args, reply); }},
    {"plugin:http|fetch_read_body", [](ArgReader&, const nlohmann::json& args, const ReplyPtr& reply,
                                       AppHandle& app) { app.http.fetch_read_body(args, reply); }},
    {"plugin:http|fetch_cancel", [](ArgReader&, const nlohmann::json& args, const ReplyPtr& reply,
                                    AppHandle& app) { app.http.fetch_cancel(args, reply); }},
    {"plugin:clipboard-manager|write_text",
     [](ArgReader& args, const nlohmann::json&, const ReplyPtr& reply, AppHandle&) {
       auto text = args.text("text");
       if (!text) return reply->reject(args.error());
       // The byte length is passed explicitly, so GTK does not look for a terminating NUL.
       gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text->c_str(),
                              static_cast<gint>(text->size()));
       reply->resolve(nullptr);
     }},
    {"plugin:event|listen",
     [](ArgReader& args, const nlohmann::json&, const ReplyPtr& reply, AppHandle& app) {
       auto event = args.text("event");
       // handler is optional, but when present must be a number; only the event name is
       // registered.
       const nlohmann::json* handler = args.any("handler");
       if (handler != nullptr && !handler->is_number()) {
         args.invalid("handler", "invalid type: " + describe_json_value(*handler) + ", expected a number");
       }
       if (!event || args.failed()) return reply->reject(args.error());
       reply->resolve(app.events.listen(*event));
     }},
    {"plugin:event|unlisten",
     [](ArgReader& args, const nlohmann::json&, const ReplyPtr& reply, AppHandle& app) {
       auto event = args.text("event");
       auto id = args.u32("eventId");
       if (!event || !id) return reply->reject(args.error());
       app.events.unlisten(*event, *id);
       reply->resolve(nullptr);
     }},
    {"plugin:process|exit",
     [](ArgReader& args, const nlohmann::json&, const ReplyPtr& reply, AppHandle& app) {
       auto code = args.i32("code");
       if (!code) return reply->reject(args.error());
       // Resolved before the exit is requested, so the call is answered before shutdown begins.
       reply->resolve(nullptr);
       app.request_exit(*code);
     }},
    {"plugin:shell|open", [](ArgReader& args, const nlohmann::json&, const ReplyPtr& reply,
                             AppHandle&) { open_from_page(args, "path", reply); }},
    {"plugin:opener|open_url", [](ArgReader& args, const nlohmann::json&, const ReplyPtr& reply,
                                  AppHandle&) { open_from_page(args, "url", reply); }},
}};

}  // namespace

std::string open_external_url(const std::string& url) {
  const gchar* argv[] = {kUrlOpener, url.c_str(), nullptr};
  GError* error = nullptr;
  // No shell and no PATH search: the URL is one argument of a fixed program.
  if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr,
                     nullptr, nullptr, &error)) {
    // The GError is freed only after its message is copied; an empty returned text means success.
    std::string text = std::string("failed to open ") + url + ": " + error->message;
    g_error_free(error);
    return text;
  }
  return {};
}

void invoke_plugin_command(const std::string& identifier, const nlohmann::json& args, const ReplyPtr& reply,
                           AppHandle& app) {
  // The grant is checked before the table, so an ungranted command is refused even when a handler
  // exists.
  auto command = grant::parse_plugin_command(identifier);
  if (!command || !grant::is_granted(command->plugin, command->command)) {
    return reply->reject(identifier + " not allowed by the capability grant");
  }
  for (const auto& handler : kHandlers) {
    if (handler.identifier != identifier) continue;
    // A fresh reader per call, over this call's identifier and arguments.
    ArgReader reader(identifier, args);
    return handler.run(reader, args, reply, app);
  }
  reply->reject(identifier + " is not supported on this platform");
}

}  // namespace zelto::desktop
