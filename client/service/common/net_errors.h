// The errors of streams and connections that every layer answers alike, worded as Go's io and net
// packages word them (the relay engine and the logs expect these texts).
#pragma once

#include <string_view>

#include "client/service/common/error.h"

namespace zelto::common {

// "EOF": the far end finished the stream.
Error EndOfStream();
bool IsEndOfStream(const Error& error);

// "unexpected EOF": the stream ended part-way through a unit that had begun.
Error UnexpectedEndOfStream();

// "io: read/write on closed pipe": an end of an in-process pipe or stream was used after a close.
Error ClosedPipe();

// "i/o timeout": a deadline passed (reports a time-out).
Error DeadlineExceeded();

}  // namespace zelto::common
