#include "client/service/core/rule/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "client/service/common/format.h"

namespace zelto::rule {
namespace {

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsV4Mapped(const std::array<std::uint8_t, 16>& bytes) {
  return std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes.begin());
}

IpAddress Unmapped(const std::array<std::uint8_t, 16>& v6) {
  IpAddress v4;
  std::copy(v6.begin() + 12, v6.end(), v4.bytes.begin());
  return v4;
}

// The address as written, an IPv4-mapped IPv6 text still IPv6.
std::optional<IpAddress> ParseLiteral(std::string_view text) {
  if (text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  const std::string terminated(text);
  IpAddress address;
  if (inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) == 1) return address;
  address.is_v4 = false;
  if (inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

std::string V6Text(const std::array<std::uint8_t, 16>& bytes) {
  std::array<unsigned, 8> groups{};
  for (int i = 0; i < 8; ++i) groups[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  // RFC 5952: the longest run of two or more zero groups (the first of equal runs) becomes "::".
  int best_start = -1, best_length = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_length && j - i >= 2) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      text += "::";
      i += best_length - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    char hex[5];
    const auto end = std::to_chars(hex, hex + sizeof hex, groups[i], 16).ptr;
    text.append(hex, end);
  }
  return text;
}

}  // namespace

std::string IpAddress::CanonicalText() const {
  if (!is_v4) return V6Text(bytes);
  return common::Sprintf("%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
}

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  auto address = ParseLiteral(text);
  if (address && !address->is_v4 && IsV4Mapped(address->bytes)) return Unmapped(address->bytes);
  return address;
}

std::optional<std::string> CanonicalIpText(std::string_view text) {
  const auto address = ParseIpAddress(text);
  if (!address) return std::nullopt;
  return address->CanonicalText();
}

common::Result<IpPrefix> ParseIpPrefix(std::string_view text) {
  const auto invalid = [text] { return common::Errorf("invalid CIDR address: %s", text); };
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return invalid();
  auto address = ParseLiteral(text.substr(0, slash));
  const std::string_view digits = text.substr(slash + 1);
  int length = -1;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  if (!address || digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    return invalid();
  if (length < 0 || length > (address->is_v4 ? 32 : 128)) return invalid();
  // An IPv4-mapped network is an IPv4 network, as its addresses are.
  if (!address->is_v4 && length >= 96 && IsV4Mapped(address->bytes)) {
    address = Unmapped(address->bytes);
    length -= 96;
  }
  IpPrefix prefix{*address, length};
  const int bits = address->is_v4 ? 32 : 128;
  for (int bit = length; bit < bits; ++bit) {
    prefix.network.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
  return prefix;
}

}  // namespace zelto::rule
