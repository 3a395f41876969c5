// Ending the process from anywhere, including worker threads.
#pragma once

namespace zelto::cmd {

// Flushes the log and standard streams, then ends the process with `code` at once. Static destructors
// and atexit handlers do not run: other threads may still be using the objects they would destroy.
[[noreturn]] void ExitProcess(int code);

}  // namespace zelto::cmd
