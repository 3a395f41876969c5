// Tunnel URLs as the user or a provider writes them: the check before saving, the dialler's parser, the
// address list and the masked forms for logs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/service/core/config/tunnel_url.h"
#include "client/service/core/j6/proxy/proxy_url.h"
#include "client/service/core/j6/tunnel_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelto;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)config::ValidateSimpleTunnelURL(text);
  (void)config::MaskTokenInURL(text);
  (void)config::InspectURLCredential(text);
  (void)j6::sanitizeTunnelURL(text);
  if (auto url = j6::ParseTunnelURL(text)) {
    (void)url->Hostname();
    (void)url->UseTLS();
    if (auto addrs = url->QueryFirst("addrs")) {
      for (const auto& addr : j6::normalizeAddrs(j6::parseAddrsFromQuery(*addrs))) {
        (void)j6::SplitHostPort(addr);
        (void)j6::parseAddr(addr);
      }
    }
  }
  (void)j6::normalizeAddr(text);
  (void)j6::SplitHostPort(text);
  (void)j6::parseAddr(text);
  return 0;
}
