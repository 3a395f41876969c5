// Messages the desktop program's page (or any frame in it) posts to the shell: the envelope read into a call,
// then its arguments read the ways the commands read them. A wrong type is a refused call, never an
// exception (which would end the program inside WebKit's callback).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/shell/bridge/commands_args.h"
#include "desktop/shell/bridge/page_call.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelto::desktop;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto call = read_page_call(text, "t");
  const auto* read = std::get_if<PageCall>(&call);
  if (read == nullptr) return 0;
  ArgReader args(read->cmd, read->args);
  (void)args.text("locale");
  (void)args.u32("maxCount");
  (void)args.i32("code");
  (void)args.object("clientConfig");
  if (const nlohmann::json* any = args.any("params")) {
    (void)describe_json_value(*any);
    (void)read_upload_log_params(*any);
  }
  return 0;
}
