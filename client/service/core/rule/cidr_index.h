// A set of IP prefixes answering "does any prefix contain this address", one table for IPv4 prefixes and
// one for IPv6. Not synchronised: its owner locks.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_set>

#include "client/service/core/rule/ip_address.h"

namespace zelto::rule {

class CidrIndex {
 public:
  void Insert(const IpPrefix& prefix);
  bool Contains(const IpAddress& address) const;

  // An address's bits, left-aligned: IPv4 in the top 32 bits of `high`.
  struct Key {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };

 private:
  // One set of networks per prefix length, so a look-up masks the address once per length in use.
  struct Family {
    std::array<std::unordered_set<Key, KeyHash>, 129> by_length;
    std::array<bool, 129> in_use{};
  };

  Family v4_;
  Family v6_;
};

}  // namespace zelto::rule
