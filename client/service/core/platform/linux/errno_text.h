// The error value a failed system call reports as its "err=%v": the errno's text, with the errno attached.
#pragma once

#include <cstring>

#include "client/service/common/error.h"

namespace zelto::platform::linux_backend {

inline common::Error ErrnoError(int err) {
  return common::Error(std::strerror(err)).WithErrno(err);
}

}  // namespace zelto::platform::linux_backend
