// Hooks that only the test build of the service carries (zelto-service-test-hooks); the product build links
// test_hooks_off.cpp, which adds nothing.
#pragma once

#include <optional>
#include <string>

namespace zelto::cmd {

class Program;

// Test build: registers the control action "test_crash" {"kind": "throw" | "segv"}, which makes the run
// task throw or raise SIGSEGV.
void RegisterTestHooks(Program& program);

// Test build: the environment variable ZELTO_SENTRY_DSN, when set, in place of the built-in DSN (a loopback
// ingest). The product build reports only to the DSN it was built with.
std::optional<std::string> TestSentryDsn();

}  // namespace zelto::cmd
