#include "client/service/common/error.h"

#include <cstring>

namespace zelto::common {

Error PathError(std::string_view operation, std::string_view path, int err) {
  std::string message;
  message.append(operation).append(" ").append(path).append(": ").append(std::strerror(err));
  return Error(std::move(message)).WithErrno(err);
}

}  // namespace zelto::common
