#include "cmd/zelto-service/test_hooks.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "client/service/core/control/http/router.h"
#include "cmd/zelto-service/program.h"

namespace zelto::cmd {
namespace {

constexpr std::chrono::milliseconds kAnswerFirst{200};

}  // namespace

void RegisterTestHooks(Program& program) {
  control::RegisterAction("test_crash", [&program](const control::SRequestParams& params) {
    const auto kind = params.find("kind");
    const std::string what = kind != params.end() && kind->is_string() ? kind->get<std::string>() : "";
    // A moment's delay lets the answer leave first.
    if (what == "throw") {
      program.Post([] {
        std::this_thread::sleep_for(kAnswerFirst);
        throw std::runtime_error("test crash requested: token=secret-token-value");
      });
    } else if (what == "segv") {
      program.Post([] {
        std::this_thread::sleep_for(kAnswerFirst);
        ::raise(SIGSEGV);
      });
    } else {
      return control::ErrorResponse(400, "Invalid parameters");
    }
    return control::SuccessResponse("Crash scheduled");
  });
}

std::optional<std::string> TestSentryDsn() {
  const char* dsn = std::getenv("ZELTO_SENTRY_DSN");
  if (dsn == nullptr || *dsn == '\0') return std::nullopt;
  return std::string(dsn);
}

}  // namespace zelto::cmd
