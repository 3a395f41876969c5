#include "client/service/core/rule/cidr_index.h"

namespace zelto::rule {
namespace {

using Key = CidrIndex::Key;

std::uint64_t BigEndian64(const std::uint8_t* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value << (8 * (8 - count));
}

std::uint64_t HighMask(int bits) {
  return bits <= 0 ? 0 : bits >= 64 ? ~0ull : ~0ull << (64 - bits);
}

Key ToKey(const IpAddress& address) {
  if (address.is_v4) return {BigEndian64(address.bytes.data(), 4), 0};
  return {BigEndian64(address.bytes.data(), 8), BigEndian64(address.bytes.data() + 8, 8)};
}

Key Masked(const Key& key, int length) {
  return {key.high & HighMask(length), key.low & HighMask(length - 64)};
}

}  // namespace

std::size_t CidrIndex::KeyHash::operator()(const Key& key) const noexcept {
  return std::hash<std::uint64_t>{}(key.high * 0x9e3779b97f4a7c15ull ^ key.low);
}

void CidrIndex::Insert(const IpPrefix& prefix) {
  Family& family = prefix.network.is_v4 ? v4_ : v6_;
  family.by_length[prefix.length].insert(Masked(ToKey(prefix.network), prefix.length));
  family.in_use[prefix.length] = true;
}

bool CidrIndex::Contains(const IpAddress& address) const {
  const Family& family = address.is_v4 ? v4_ : v6_;
  const int bits = address.is_v4 ? 32 : 128;
  const Key whole = ToKey(address);
  for (int length = 0; length <= bits; ++length) {
    if (family.in_use[length] && family.by_length[length].contains(Masked(whole, length))) return true;
  }
  return false;
}

}  // namespace zelto::rule
