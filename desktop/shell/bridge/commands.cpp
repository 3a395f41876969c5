/*
 * Maps each of the ten command names to a handler and runs the one a page call names.
 * invoke_app_command walks kCommands in order, builds an ArgReader over the call's arguments and
 * passes it, with the raw JSON, the reply and the AppHandle, to the matching handler. Quick
 * handlers answer at once. The update check, the event-log query and the log upload post their
 * work to app.workers and answer later through post_to_main.
 */
#include "desktop/shell/bridge/commands.h"

#include <array>
#include <filesystem>
#include <functional>
#include <string_view>

#include "desktop/shell/bridge/commands_args.h"
#include "desktop/shell/bridge/http_plugin.h"
#include "desktop/shell/host/i18n.h"
#include "desktop/shell/host/log.h"
#include "desktop/shell/host/main_thread.h"
#include "desktop/shell/host/manifest.h"
#include "desktop/shell/host/utf8_text.h"
#include "desktop/shell/host/window.h"
#include "desktop/shell/log_upload/event_log.h"
#include "desktop/shell/log_upload/log_upload_queue.h"
#include "desktop/shell/updater/updater.h"

namespace zelto::desktop {
namespace {

using Handler = std::function<void(ArgReader&, const nlohmann::json&, const ReplyPtr&, AppHandle&)>;

struct Command {
  std::string_view name;
  Handler run;
};

// Rejects without touching the locale when the key is missing or not a string. Otherwise the
// optional locale_changed hook runs after the switch, and the call resolves to null.
void set_locale(ArgReader& args, const nlohmann::json&, const ReplyPtr& reply, AppHandle& app) {
  auto locale = args.text("locale");
  if (!locale) return reply->reject(args.error());
  log_info(target::kMain, "Setting locale to: " + *locale);
  i18n::set_current_locale(*locale);
  if (app.locale_changed) app.locale_changed();
  reply->resolve(nullptr);
}

void get_locale(ArgReader&, const nlohmann::json&, const ReplyPtr& reply, AppHandle&) {
  reply->resolve(i18n::get_current_locale());
}

void get_app_dir(ArgReader&, const nlohmann::json&, const ReplyPtr& reply, AppHandle&) {
  reply->resolve(executable_folder());
}

// While the app is exiting the window stays hidden, but the call still resolves, so a late show
// gets no error.
void show_window(ArgReader&, const nlohmann::json&, const ReplyPtr& reply, AppHandle& app) {
  if (!app.exiting) app.window.show();
  reply->resolve(nullptr);
}

void hide_window(ArgReader&, const nlohmann::json&, const ReplyPtr& reply, AppHandle& app) {
  app.window.hide();
  reply->resolve(nullptr);
}

// Always rejects with this fixed text, whatever arguments are given.
void apply_update_now(ArgReader&, const nlohmann::json&, const ReplyPtr& reply, AppHandle&) {
  reply->reject("No update available");
}

void get_update_status_command(ArgReader&, const nlohmann::json&, const ReplyPtr& reply, AppHandle&) {
  auto info = get_update_status();
  info ? reply->resolve_ordered(to_json(*info)) : reply->resolve(nullptr);
}

// The answer to a task the workers have no room for.
constexpr const char* kWorkersBusy = "too many tasks under way, try again later";

// The task commands read their arguments first, then work on a worker thread and answer on the main thread.
void check_update_now_command(ArgReader&, const nlohmann::json&, const ReplyPtr& reply, AppHandle& app) {
  // reply and app.updates are captured by value, so the task keeps nothing from this frame.
  // answer.ok then picks resolve or reject on the main thread, with the same text either way.
  bool queued = app.workers.post("update-check", [reply, updates = app.updates]() {
    UpdateCheckAnswer answer = updates->check_update_now();
    post_to_main([reply, answer]() { answer.ok ? reply->resolve(answer.text) : reply->reject(answer.text); });
  });
  // When post returns false the task was never queued, so the call is answered here at once.
  if (!queued) reply->reject(kWorkersBusy);
}

// A worker that ends without a result (it threw) answers "Task failed: <what>".
template <typename Work, typename Answer>
void spawn_task(AppHandle& app, const std::string& name, const ReplyPtr& reply, Work work, Answer answer) {
  // work() runs on the worker as the initializer of the captured result. If it throws, the result
  // is never posted and the catch answers instead. Otherwise answer runs on the main thread with
  // that result.
  bool queued = app.workers.post(name, [reply, work = std::move(work), answer = std::move(answer)]() {
    try {
      post_to_main([reply, answer, result = work()]() { answer(*reply, result); });
    } catch (const std::exception& failure) {
      post_to_main([reply, text = std::string("Task failed: ") + failure.what()]() { reply->reject(text); });
    }
  });
  if (!queued) reply->reject(kWorkersBusy);
}

void get_windows_service_logs(ArgReader& args, const nlohmann::json&, const ReplyPtr& reply, AppHandle& app) {
  auto provider = args.text("providerName");
  auto max_count = args.u32("maxCount");
  // Both reads run before this check. Once providerName fails, the reader yields nothing for
  // maxCount, so the error names the first bad key.
  if (!provider || !max_count) return reply->reject(args.error());
  spawn_task(
      app, "event-log", reply,
      [provider = *provider, max_count = *max_count]() {
        return query_service_event_log(provider, max_count);
      },
      [](CallReply& answer, const std::variant<std::vector<std::string>, std::string>& result) {
        if (auto* texts = std::get_if<std::vector<std::string>>(&result)) return answer.resolve(*texts);
        answer.reject(std::get<std::string>(result));
      });
}

void upload_service_log_command(ArgReader& args, const nlohmann::json&, const ReplyPtr& reply,
                                AppHandle& app) {
  const nlohmann::json* value = args.any("params");
  if (!value) return reply->reject(args.error());
  // read_upload_log_params returns either the fields or an error text. The text is recast through
  // args.invalid to read "invalid args `params` for command `upload_service_log_command`: ...".
  auto params = read_upload_log_params(*value);
  if (auto* error = std::get_if<std::string>(&params)) {
    args.invalid("params", *error);
    return reply->reject(args.error());
  }
  spawn_task(
      app, "log-upload", reply,
      [params = std::get<UploadLogParams>(params), uploads = app.log_uploads]() {
        return to_json(uploads->upload(params));
      },
      [](CallReply& answer, const nlohmann::ordered_json& result) { answer.resolve_ordered(result); });
}

const std::array<Command, 10> kCommands = {{
    {"set_locale", set_locale},
    {"get_locale", get_locale},
    {"get_app_dir", get_app_dir},
    {"hide_window", hide_window},
    {"show_window", show_window},
    {"apply_update_now", apply_update_now},
    {"check_update_now", check_update_now_command},
    {"get_update_status", get_update_status_command},
    {"get_windows_service_logs", get_windows_service_logs},
    {"upload_service_log_command", upload_service_log_command},
}};

}  // namespace

std::string executable_folder() {
  std::error_code ec;
  // /proc/self/exe is the procfs link to the running binary. A read error, or a path with no
  // parent, gives "unknown".
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return "unknown";
  return to_valid_utf8(exe.parent_path().string());
}

bool invoke_app_command(const std::string& name, const nlohmann::json& args, const ReplyPtr& reply,
                        AppHandle& app) {
  // The search is linear. A match returns true even when its handler rejects, so false means only
  // that the name is not one of the ten.
  for (const auto& command : kCommands) {
    if (command.name != name) continue;
    ArgReader reader(name, args);
    command.run(reader, args, reply, app);
    return true;
  }
  return false;
}

}  // namespace zelto::desktop
