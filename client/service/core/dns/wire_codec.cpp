#include "client/service/core/dns/wire_codec.h"

#include <cstdlib>
#include <memory>

namespace zelto::dns {

common::Result<std::vector<uint8_t>> PackMessage(const ldns_pkt& packet) {
  uint8_t* raw = nullptr;
  size_t size = 0;
  const ldns_status status = ldns_pkt2wire(&raw, &packet, &size);
  const std::unique_ptr<uint8_t, decltype(&std::free)> owned(raw, &std::free);
  if (status != LDNS_STATUS_OK) return common::Error(ldns_get_errorstr_by_id(status));
  return std::vector<uint8_t>(raw, raw + size);
}

common::Result<PacketPtr> UnpackMessage(std::span<const uint8_t> bytes) {
  ldns_pkt* packet = nullptr;
  const ldns_status status = ldns_wire2pkt(&packet, bytes.data(), bytes.size());
  if (status != LDNS_STATUS_OK) return common::Error(ldns_get_errorstr_by_id(status));
  return PacketPtr(packet);
}

}  // namespace zelto::dns
