// The speed-test network's server list (outside JSON the root service reads), and the choice of a server
// from it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/service/core/speedtest/speedtest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelto::speedtest;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto servers = ParseServerList(body);
  if (!servers) return 0;
  (void)ChooseServer(*servers, "");
  if (!servers->empty()) (void)ChooseServer(*servers, servers->front().ID);
  return 0;
}
