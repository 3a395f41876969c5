#include "client/service/core/config/simple_tunnel.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "client/service/common/format.h"
#include "client/service/core/config/fatal.h"
#include "client/service/core/config/tunnel_url.h"

namespace zelto::config {

std::string ToGoString(const SimpleTunnel& tunnel) {
  return common::Sprintf("{%s %s %s}", tunnel.ID, tunnel.Name, MaskTokenInURL(tunnel.URL));
}

std::string GenerateSimpleTunnelID() {
  constexpr std::size_t kIdLength = 8;
  try {
    boost::uuids::random_generator generate;  // cheap: reads the system's random source per call
    return boost::uuids::to_string(generate()).substr(0, kIdLength);
  } catch (const std::exception& e) {
    FailFatally(common::Errorf("failed to generate tunnel id: %w", common::Error(e.what())));
  }
}

}  // namespace zelto::config
