// Carrier detection: which Chinese carrier the machine's public address belongs to, asked of public
// IP-information services in turn. Their queries leave through the physical interface, so a connected VPN
// does not make the tunnel's exit look like the user's line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/service/common/error.h"

namespace zelto::traceroute {

// A carrier key: "china_telecom", "china_unicom", "china_mobile" or "other".
class Carrier {
 public:
  Carrier() = default;
  explicit Carrier(std::string key) : key_(std::move(key)) {}
  const std::string& Key() const { return key_; }
  std::string DisplayName() const;
  bool operator==(const Carrier&) const = default;

 private:
  std::string key_;
};

struct CarrierInfo {
  Carrier carrier;
  std::string CarrierName;
  std::string PublicIP;
  int ASN = 0;
  std::string ASName;
  std::string Province;
  std::string City;
  std::string Country;
};

// One service's answer in normal form.
struct ipAPIResponse {
  std::string IP;
  int ASN = 0;
  std::string ASName;
  std::string ISP;
  std::string Country;
  std::string Region;
  std::string City;
  std::string Timezone;
};

using ipAPIParser = std::function<common::Result<ipAPIResponse>(std::string_view body)>;

struct ipInfoService {
  std::string URL;
  ipAPIParser Parser;
};

common::Result<ipAPIResponse> parseIPAPICo(std::string_view body);
common::Result<ipAPIResponse> parseIPAPI(std::string_view body);
common::Result<ipAPIResponse> parseIPInfo(std::string_view body);

// The AS number in "AS4134", "4134 CHINANET" and the like; 0 when there is none.
int parseASN(std::string_view text);

// The carrier of an AS number, else of an address prefix, else "other".
Carrier CarrierOf(int asn, std::string_view ip);

// The three services in their order, their hosts taken from the settings ZELTO_CARRIER_LOOKUP_1..3.
std::vector<ipInfoService> ipInfoServices();

// Longest answer body read from a service.
inline constexpr size_t kMaxAnswerBytes = 64 * 1024;
inline constexpr std::chrono::seconds kQueryTimeout{10};

// One GET of `url` through the physical interface; the body goes to the parser.
common::Result<ipAPIResponse> queryIPAPI(const ipInfoService& service, std::chrono::milliseconds timeout);

// Asks each service in order; the first answer names the carrier. All failing: "failed to detect carrier:
// %w" around the last service's error.
common::Result<CarrierInfo> DetectCarrier(const std::vector<ipInfoService>& services,
                                          std::chrono::milliseconds timeout = kQueryTimeout);
common::Result<CarrierInfo> DetectCarrier();

}  // namespace zelto::traceroute
