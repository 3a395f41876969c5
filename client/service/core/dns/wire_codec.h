// Packing and unpacking DNS messages to and from their wire form.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "client/service/common/error.h"
#include "client/service/core/dns/dns_message.h"

namespace zelto::dns {

common::Result<std::vector<uint8_t>> PackMessage(const ldns_pkt& packet);
common::Result<PacketPtr> UnpackMessage(std::span<const uint8_t> bytes);

}  // namespace zelto::dns
