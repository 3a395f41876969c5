// Hooks that only the test build of the service carries (zelto-service-test-hooks); the product build links
// test_hooks_off.cpp, which adds nothing.
#pragma once

namespace zelto::cmd {

class Program;

// Test build: registers the control action "test_crash" {"kind": "throw" | "segv"}, which makes the run
// task throw or raise SIGSEGV.
void RegisterTestHooks(Program& program);

}  // namespace zelto::cmd
