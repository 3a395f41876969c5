#include "client/service/common/build_info.h"

namespace zelto::common {

// Programs without the stamp (the test binaries) read these. The stamp's definitions replace them, so a new
// build time relinks only the programs that carry the stamp.
[[gnu::weak]] std::string_view BuildTime() {
  return "unknown";
}
[[gnu::weak]] std::string_view BuildCommit() {
  return "unknown";
}

}  // namespace zelto::common
