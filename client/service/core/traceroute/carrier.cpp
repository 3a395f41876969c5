/*
 * Works out the user's carrier from their public address. Each IP-information service is fetched
 * in turn over HTTP through the physical interface, and its own parser turns the body into one
 * normal form. The AS number, and failing that the address, is then matched against fixed carrier
 * tables. The first service that answers with status 200 and a parsable JSON object decides; a
 * failing one is logged and the next is tried. Missing or mistyped members read as empty text or
 * 0.
 */
#include "client/service/core/traceroute/carrier.h"

#include <array>
#include <cctype>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>

#include "client/service/common/endpoint_settings.h"
#include "client/service/common/format.h"
#include "client/service/common/http/http_client.h"
#include "client/service/common/json_nesting.h"
#include "client/service/core/network/tun/dial/http_binding.h"
#include "client/service/log/log.h"

namespace zelto::traceroute {
namespace {

using common::Error;
using common::Errorf;
using common::Result;
using nlohmann::json;

// CarrierOf tries this table before the prefixes. No entry is 0, so an unknown ASN of 0 always
// falls through to the address.
const std::map<std::string, std::vector<int>>& carrierASNMap() {
  static const std::map<std::string, std::vector<int>> table{
      {"china_telecom", {4134, 4809, 4812, 23724}},
      {"china_unicom", {4837, 9929, 17621, 17623}},
      {"china_mobile", {9808, 56040, 58453, 58807, 24400, 24547}},
  };
  return table;
}

const std::map<std::string, std::vector<std::string>>& carrierIPPrefixMap() {
  static const std::map<std::string, std::vector<std::string>> table{
      {"china_telecom", {"202.97.", "59.43.", "36.", "61.", "101.", "117.", "180.", "183."}},
      {"china_unicom", {"219.158.", "218.105.", "210.51.", "112.", "113.", "119.", "221."}},
      {"china_mobile",
       {"223.120.", "223.118.", "211.136.", "211.137.", "211.138.", "211.139.", "120.", "111.", "39."}},
  };
  return table;
}

// A text member, or empty when it is missing or not a text.
std::string Text(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An AS number given as a text ("AS4134") or as a number.
int ASNField(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_integer()) {
    const auto value = it->get<int64_t>();
    // Numbers outside 1..INT32_MAX, negative ones included, read as 0 instead of being cut down to
    // an int. Floats, booleans and null also give 0.
    return value > 0 && value <= INT32_MAX ? static_cast<int>(value) : 0;
  }
  return it->is_string() ? parseASN(it->get<std::string>()) : 0;
}

Result<json> DecodeObject(std::string_view body) {
  json decoded = common::ParseOutsideJSON(body);
  // Arrays and scalars are refused along with text that is not JSON, so the parsers can look
  // members up by key.
  if (decoded.is_discarded() || !decoded.is_object()) return Error("invalid JSON answer");
  return decoded;
}

}  // namespace

std::string Carrier::DisplayName() const {
  if (key_ == "china_telecom") return "中国电信";
  if (key_ == "china_unicom") return "中国联通";
  if (key_ == "china_mobile") return "中国移动";
  return "其他运营商";
}

int parseASN(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.size() > 1 && text.starts_with("AS")) text.remove_prefix(2);
  // Anything before the first digit is skipped, and the digits run up to the first non-digit.
  // "AS4134", "ASN 4134" and "4134 CHINANET" all give 4134.
  const size_t first = text.find_first_of("0123456789");
  if (first == std::string_view::npos) return 0;
  text.remove_prefix(first);
  const size_t end = std::min(text.find_first_not_of("0123456789"), text.size());
  int value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + end, value);
  // A digit run too long for an int makes from_chars report out-of-range, which reads as 0, the
  // same as no number at all.
  return ec == std::errc() ? value : 0;
}

Carrier CarrierOf(int asn, std::string_view ip) {
  // The AS number takes precedence over the address, so an ASN listed for one carrier decides even
  // when the address carries another carrier's prefix. The tables are walked in key order, and the
  // first match is returned.
  for (const auto& [key, numbers] : carrierASNMap()) {
    if (std::find(numbers.begin(), numbers.end(), asn) != numbers.end()) return Carrier(key);
  }
  for (const auto& [key, prefixes] : carrierIPPrefixMap()) {
    for (const auto& prefix : prefixes) {
      if (ip.starts_with(prefix)) return Carrier(key);
    }
  }
  return Carrier("other");
}

Result<ipAPIResponse> parseIPAPICo(std::string_view body) {
  auto decoded = DecodeObject(body);
  if (!decoded) return decoded.error();
  const json& o = *decoded;
  return ipAPIResponse{Text(o, "ip"),           ASNField(o, "asn"), Text(o, "org"),  Text(o, "isp"),
                       Text(o, "country_code"), Text(o, "region"),  Text(o, "city"), Text(o, "timezone")};
}

Result<ipAPIResponse> parseIPAPI(std::string_view body) {
  auto decoded = DecodeObject(body);
  if (!decoded) return decoded.error();
  const json& o = *decoded;
  // This service reports failure inside the body. Any "status" other than "success" becomes an
  // error carrying its "message".
  if (Text(o, "status") != "success") return Errorf("API error: %s", Text(o, "message"));
  return ipAPIResponse{Text(o, "query"),       ASNField(o, "as"),     Text(o, "org"),  Text(o, "isp"),
                       Text(o, "countryCode"), Text(o, "regionName"), Text(o, "city"), ""};
}

Result<ipAPIResponse> parseIPInfo(std::string_view body) {
  auto decoded = DecodeObject(body);
  if (!decoded) return decoded.error();
  const json& o = *decoded;
  const std::string org = Text(o, "org");
  const size_t space = org.find(' ');
  // For example, "AS4134 CHINANET" gives ASN 4134 and the name "CHINANET". With no space, or a
  // leading one, the whole text becomes the name.
  const std::string as_name = space == std::string::npos || space == 0 ? org : org.substr(space + 1);
  return ipAPIResponse{Text(o, "ip"),      parseASN(org),     as_name,         "",
                       Text(o, "country"), Text(o, "region"), Text(o, "city"), Text(o, "timezone")};
}

std::vector<ipInfoService> ipInfoServices() {
  return {
      {common::EndpointSetting("CARRIER_LOOKUP_1", ZELTO_CARRIER_LOOKUP_1) + "/json/", parseIPAPICo},
      {common::EndpointSetting("CARRIER_LOOKUP_2", ZELTO_CARRIER_LOOKUP_2) +
           "/json/?fields=status,message,country,countryCode,region,regionName,city,isp,org,as,query",
       parseIPAPI},
      {common::EndpointSetting("CARRIER_LOOKUP_3", ZELTO_CARRIER_LOOKUP_3) + "/json", parseIPInfo},
  };
}

Result<ipAPIResponse> queryIPAPI(const ipInfoService& service, std::chrono::milliseconds timeout) {
  // One timeout bounds both the connection and the whole exchange. Up to ten redirects are
  // followed, and at most kMaxAnswerBytes of the body is read.
  auto answer = common::http::Fetch({.url = service.URL, .max_body = kMaxAnswerBytes},
                                    {.limits = {.total = timeout, .connect = timeout},
                                     .max_redirects = 10,
                                     .user_agent = "zelto-service/1.0",
                                     .socket_setup = tun::PhysicalInterfaceSocketSetup()});
  if (!answer) return answer.error();
  // Any status other than 200, other 2xx codes included, fails and moves DetectCarrier on to the
  // next service.
  if (answer->status != 200) return Errorf("API returned status %d", answer->status);
  return service.Parser(answer->body);
}

Result<CarrierInfo> DetectCarrier(const std::vector<ipInfoService>& services,
                                  std::chrono::milliseconds timeout) {
  log::Info("[traceroute] Detecting carrier...");
  // Seeded so that an empty service list still ends in an error with this cause wrapped.
  std::optional<Error> last = Error("no IP information service configured");
  for (const auto& service : services) {
    auto answer = queryIPAPI(service, timeout);
    if (!answer) {
      log::Debug("[traceroute] API %s failed: %v", service.URL, answer.error());
      last = answer.error();
      continue;
    }
    // The service's ISP and time zone are not carried over, and its Region becomes Province.
    const Carrier carrier = CarrierOf(answer->ASN, answer->IP);
    CarrierInfo info{carrier,        carrier.DisplayName(), answer->IP,   answer->ASN,
                     answer->ASName, answer->Region,        answer->City, answer->Country};
    log::Info("[traceroute] Detected carrier: %s (ASN: %d, IP: %s)", info.CarrierName, info.ASN,
              info.PublicIP);
    return info;
  }
  return Errorf("failed to detect carrier: %w", *last);
}

Result<CarrierInfo> DetectCarrier() {
  return DetectCarrier(ipInfoServices());
}

}  // namespace zelto::traceroute
