// The errors of streams and connections that every layer answers alike, worded as Go's io, net and context
// packages word them (the relay engine and the logs expect these texts). Each carries its kind, which is
// what callers test.
#pragma once

#include <string_view>

#include "client/service/common/error.h"

namespace zelto::common {

// "EOF": the far end finished the stream.
Error EndOfStream();
// The stream's end itself; an error wrapping it is another error.
bool IsEndOfStream(const Error& error);

// "unexpected EOF": the stream ended part-way through a unit that had begun.
Error UnexpectedEndOfStream();

// "io: read/write on closed pipe": an end of an in-process pipe or stream was used after a close.
Error ClosedPipe();
// The stream's end or a use after a close: either way nothing more will come.
bool IsClosedOrEnded(const Error& error);

// "i/o timeout": a deadline of a read or write passed.
Error DeadlineExceeded();
// "context deadline exceeded": the time allowed for a whole operation (a dial, a request) passed.
Error ContextDeadlineExceeded();

}  // namespace zelto::common
