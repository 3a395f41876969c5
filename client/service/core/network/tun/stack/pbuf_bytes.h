// Copying a packet buffer chain out of lwIP.
#pragma once

#include <cstddef>
#include <vector>

#include "client/service/core/network/tun/stack/lwip.h"

namespace zelto::tun {

// Appends every byte of the chain `p` to `bytes`, copying each piece once (growing with resize would
// zero the new room first, a second pass over every byte).
inline void AppendPbuf(std::vector<std::byte>& bytes, const pbuf* p) {
  for (const pbuf* q = p; q != nullptr; q = q->next) {
    const auto* payload = static_cast<const std::byte*>(q->payload);
    bytes.insert(bytes.end(), payload, payload + q->len);
    if (q->tot_len == q->len) break;
  }
}

}  // namespace zelto::tun
