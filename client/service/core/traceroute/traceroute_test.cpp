// Carrier detection against loopback stand-ins of the IP-information services, the AS-number and route
// tables, and the tracer's reply matching on crafted packets.
#include <arpa/inet.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "client/service/core/network/tun/dial/testing/installed_dialer.h"
#include "client/service/core/traceroute/carrier.h"
#include "client/service/core/traceroute/icmp_probe.h"
#include "client/service/core/traceroute/tracer.h"
#include "gtest/gtest.h"
#include "tests/support/script_server.h"

namespace zelto::traceroute {
namespace {

using testing::ScriptServer;

// The cases expect the first digit run to count with or without an AS prefix and with text around
// it; no digits give 0, and so does a run too long for an int.
TEST(ParseASN, ReadsTheFirstDigitRun) {
  const std::vector<std::pair<std::string, int>> cases{{"AS4134", 4134},
                                                       {"4134 CHINANET-BACKBONE", 4134},
                                                       {" AS9929 China Unicom ", 9929},
                                                       {"ASN-12", 12},
                                                       {"", 0},
                                                       {"AS", 0},
                                                       {"A", 0},
                                                       {"123456789012345678901234567890", 0}};
  for (const auto& [text, asn] : cases) EXPECT_EQ(parseASN(text), asn) << text;
}

// The cases show a known AS number deciding the carrier even with an address that matches nothing,
// an unknown or zero AS number falling back to the address prefix, and neither yielding "other".
TEST(Carrier, AsNumberFirstThenAddressPrefixElseOther) {
  struct Case {
    int asn;
    std::string ip;
    std::string key;
    std::string name;
  };
  const std::vector<Case> cases{
      {4134, "203.0.113.7", "china_telecom", "中国电信"},
      {9929, "", "china_unicom", "中国联通"},
      {56040, "", "china_mobile", "中国移动"},
      {64500, "111.1.2.3", "china_mobile", "中国移动"},
      {0, "219.158.1.1", "china_unicom", "中国联通"},
      {64500, "198.51.100.1", "other", "其他运营商"},
  };
  for (const auto& c : cases) {
    const Carrier carrier = CarrierOf(c.asn, c.ip);
    EXPECT_EQ(carrier.Key(), c.key) << c.asn << " " << c.ip;
    EXPECT_EQ(carrier.DisplayName(), c.name);
  }
}

// Each parser reads its own layout: one takes "asn" as "AS4134", one turns status "fail" into an
// error with the message, and one splits "org" into the AS number and the rest, keeping the whole
// org when nothing follows the number.
TEST(Carrier, ParsersReadEachServiceFields) {
  auto co = parseIPAPICo(
      R"({"ip":"36.1.2.3","asn":"AS4134","org":"CHINANET","region":"Zhejiang","city":"Hangzhou","country_code":"CN"})");
  ASSERT_TRUE(co.ok());
  EXPECT_EQ(co->ASN, 4134);
  EXPECT_EQ(co->ASName, "CHINANET");
  EXPECT_EQ(co->Region, "Zhejiang");
  auto api = parseIPAPI(R"({"status":"fail","message":"reserved range"})");
  ASSERT_FALSE(api.ok());
  EXPECT_EQ(api.error().Message(), "API error: reserved range");
  auto info = parseIPInfo(R"({"ip":"1.2.3.4","org":"AS4837 CHINA UNICOM China169","region":"Beijing"})");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->ASN, 4837);
  EXPECT_EQ(info->ASName, "CHINA UNICOM China169");
  EXPECT_EQ(parseIPInfo(R"({"org":"AS4837"})")->ASName, "AS4837");
  EXPECT_FALSE(parseIPAPICo("not json").ok());
}

int PortOf(const ScriptServer& server) {
  return std::stoi(server.BaseUrl().substr(server.BaseUrl().rfind(':') + 1));
}

std::string Url(const ScriptServer& server, const std::string& path) {
  return server.BaseUrl() + path;
}

// Services are tried in order: the first fails by HTTP status, the second by its parser, and the
// third fills every field; its AS number 64500 is not a known one, so the carrier comes from the
// address.
TEST(DetectCarrier, FallsBackThroughTheServicesInOrder) {
  const tun::testing::InstalledDialer dialer;  // binds the look-ups' sockets
  ScriptServer failing("ip_info_server.py", {"500", "{}"});
  ScriptServer refusing("ip_info_server.py", {"200", R"({"status":"fail","message":"quota"})"});
  ScriptServer answering(
      "ip_info_server.py",
      {"200",
       R"({"ip":"111.8.9.10","org":"AS64500 Example Net","city":"Changsha","region":"Hunan","country":"CN"})"});
  const std::vector<ipInfoService> services{{Url(failing, "/json/"), parseIPAPICo},
                                            {Url(refusing, "/json/?fields=status"), parseIPAPI},
                                            {Url(answering, "/json"), parseIPInfo}};
  auto info = DetectCarrier(services, std::chrono::seconds(5));
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->carrier.Key(), "china_mobile");
  EXPECT_EQ(info->CarrierName, "中国移动");
  EXPECT_EQ(info->PublicIP, "111.8.9.10");
  EXPECT_EQ(info->ASN, 64500);
  EXPECT_EQ(info->ASName, "Example Net");
  EXPECT_EQ(info->Province, "Hunan");
  EXPECT_EQ(info->City, "Changsha");
  EXPECT_EQ(info->Country, "CN");
}

// With every service failing, the message carries only the last failure and a cause is attached; a
// lone service failing by status reports that status code.
TEST(DetectCarrier, AllFailingWrapsTheLastError) {
  const tun::testing::InstalledDialer dialer;  // binds the look-ups' sockets
  ScriptServer failing("ip_info_server.py", {"503", "{}"});
  ScriptServer refusing("ip_info_server.py", {"200", R"({"status":"fail","message":"quota"})"});
  const std::vector<ipInfoService> services{{Url(failing, "/json/"), parseIPAPICo},
                                            {Url(failing, "/json/"), parseIPAPICo},
                                            {Url(refusing, "/json/"), parseIPAPI}};
  auto info = DetectCarrier(services, std::chrono::seconds(5));
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().Message(), "failed to detect carrier: API error: quota");
  ASSERT_NE(info.error().Cause(), nullptr);

  const std::vector<ipInfoService> statuses{{Url(failing, "/json/"), parseIPAPICo}};
  EXPECT_EQ(DetectCarrier(statuses, std::chrono::seconds(5)).error().Message(),
            "failed to detect carrier: API returned status 503");
}

TEST(DetectCarrier, SlowOrOversizedAnswersFail) {
  const tun::testing::InstalledDialer dialer;  // binds the look-ups' sockets
  // The answer arrives later than the 300 ms limit, so the failure must be a timeout somewhere in
  // the error chain.
  ScriptServer slow("ip_info_server.py", {"200", R"({"ip":"36.1.1.1"})", "3000"});
  auto late = DetectCarrier({{Url(slow, "/json/"), parseIPAPICo}}, std::chrono::milliseconds(300));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().IsTimeoutInChain()) << late.error().Message();

  // Padding ten bytes past kMaxAnswerBytes before valid JSON must fail, so the size limit applies
  // to the body before it is parsed.
  ScriptServer huge("ip_info_server.py", {"200", std::string(kMaxAnswerBytes + 10, ' ') + "{}"});
  EXPECT_FALSE(DetectCarrier({{Url(huge, "/json/"), parseIPAPICo}}, std::chrono::seconds(5)).ok());
}

TEST(DetectCarrier, ServiceAddressesAreSettingsAndTheRequestCarriesTheUserAgent) {
  const tun::testing::InstalledDialer dialer;  // binds the look-ups' sockets
  // The server logs each request's path and user agent to IP_INFO_LOG; the variable is unset right
  // after the server starts, yet the log is still read afterwards.
  const std::string log_file = ::testing::TempDir() + "/ip_info_requests.log";
  std::remove(log_file.c_str());
  setenv("IP_INFO_LOG", log_file.c_str(), 1);
  ScriptServer telecom("ip_info_server.py", {"200", R"({"ip":"203.0.113.9","asn":4134})"});
  unsetenv("IP_INFO_LOG");
  // The setting replaces the first default service address, so the argument-free call must reach
  // the local server with path /json/.
  setenv("ZELTO_CARRIER_LOOKUP_1", telecom.BaseUrl().c_str(), 1);
  auto info = DetectCarrier();
  unsetenv("ZELTO_CARRIER_LOOKUP_1");
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->carrier.Key(), "china_telecom");
  std::ifstream log(log_file);
  std::string line;
  std::getline(log, line);
  EXPECT_EQ(line, "/json/ zelto-service/1.0");
  EXPECT_GT(PortOf(telecom), 0);
}

// Of the hops, two are "163", one "cn2_gia", one unknown and one timed out with an empty type, so
// "163" wins 2 to 1 and brings its quality 2.
TEST(RouteClassify, HopPrefixesAndTheMostFrequentType) {
  EXPECT_EQ(ClassifyHopIP("202.97.1.1").Key(), "163");
  EXPECT_EQ(ClassifyHopIP("59.43.2.2").Key(), "cn2_gia");
  EXPECT_EQ(ClassifyHopIP("198.51.100.1").Key(), "unknown");
  std::vector<Hop> hops(5);
  hops[0].routeType = RouteType("163");
  hops[1].routeType = RouteType("cn2_gia");
  hops[2].routeType = RouteType("163");
  hops[3].routeType = kRouteUnknown;
  hops[4].Timeout = true;
  const RouteType route = analyzeRouteFromHops(hops);
  EXPECT_EQ(route.Key(), "163");
  EXPECT_EQ(route.Quality(), 2);
  EXPECT_EQ(analyzeRouteFromHops({}).Key(), "unknown");
  EXPECT_EQ(RouteType("cn2_gia").DisplayName(), "CN2 GIA");
  EXPECT_EQ(RouteType("whatever").DisplayName(), "Unknown");
  EXPECT_EQ(RouteType("whatever").Quality(), 1);
}

// An IPv4 datagram from `source` to 192.0.2.2 carrying `icmp`.
std::vector<uint8_t> Datagram(const char* source, const std::vector<uint8_t>& icmp, uint8_t protocol = 1) {
  // A minimal header: 0x45 is version 4 with a 20-byte header, TTL 64, the given protocol; length
  // and checksum stay zero, and the cases below still match.
  std::vector<uint8_t> packet(20, 0);
  packet[0] = 0x45;
  packet[8] = 64;
  packet[9] = protocol;
  inet_pton(AF_INET, source, &packet[12]);
  inet_pton(AF_INET, "192.0.2.2", &packet[16]);
  packet.insert(packet.end(), icmp.begin(), icmp.end());
  return packet;
}

// Only the type byte is rewritten, so the checksum no longer fits, yet the replies below still
// match.
std::vector<uint8_t> Echo(uint8_t type, uint16_t id, uint16_t sequence) {
  std::vector<uint8_t> message = BuildEchoRequest(id, sequence);
  message[0] = type;
  return message;
}

// A Time Exceeded (11) or Destination Unreachable (3) quoting our request to `target`.
std::vector<uint8_t> Quoting(uint8_t type, const char* target, uint16_t id, uint16_t sequence) {
  // Only the first 8 bytes of the request are quoted, its ICMP header with identifier and
  // sequence, behind an IP header whose destination is then set to `target`.
  std::vector<uint8_t> request = BuildEchoRequest(id, sequence);
  request.resize(8);
  std::vector<uint8_t> quoted = Datagram("192.0.2.2", request);
  inet_pton(AF_INET, target, &quoted[16]);
  // Type, a zero code, a zero checksum and 4 unused bytes, then the quoted datagram from offset 8.
  std::vector<uint8_t> message{type, 0, 0, 0, 0, 0, 0, 0};
  message.insert(message.end(), quoted.begin(), quoted.end());
  return message;
}

TEST(IcmpMatch, OnlyAnswersToThisProbeCount) {
  in_addr target{};
  inet_pton(AF_INET, "198.51.100.2", &target);
  // 20 outer bytes, 8 ICMP bytes and 12 quoted bytes make 40, which ends inside the quoted IP
  // header, before its destination and the quoted echo header, so this must not match.
  std::vector<uint8_t> cut = Datagram("192.0.2.1", Quoting(11, "198.51.100.2", 7, 3));
  cut.resize(40);
  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
    std::optional<uint8_t> type;
  };
  const std::vector<Case> cases{
      {"echo reply from the target", Datagram("198.51.100.2", Echo(0, 7, 3)), 0},
      {"time exceeded quoting the probe", Datagram("192.0.2.1", Quoting(11, "198.51.100.2", 7, 3)), 11},
      {"unreachable quoting the probe", Datagram("192.0.2.9", Quoting(3, "198.51.100.2", 7, 3)), 3},
      {"echo reply of another program", Datagram("198.51.100.2", Echo(0, 8, 3)), std::nullopt},
      {"late echo reply to the previous probe", Datagram("198.51.100.2", Echo(0, 7, 2)), std::nullopt},
      {"echo reply from elsewhere", Datagram("192.0.2.1", Echo(0, 7, 3)), std::nullopt},
      {"time exceeded of another probe", Datagram("192.0.2.1", Quoting(11, "198.51.100.2", 7, 2)),
       std::nullopt},
      {"time exceeded for another target", Datagram("192.0.2.1", Quoting(11, "203.0.113.5", 7, 3)),
       std::nullopt},
      {"an echo request", Datagram("198.51.100.2", Echo(8, 7, 3)), std::nullopt},
      {"a redirect", Datagram("192.0.2.1", Quoting(5, "198.51.100.2", 7, 3)), std::nullopt},
      {"not ICMP", Datagram("198.51.100.2", Echo(0, 7, 3), 17), std::nullopt},
      {"cut short", cut, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchProbeReply(c.packet, target, 7, 3), c.type) << c.what;
}

TEST(IcmpMatch, EchoRequestChecksumVerifies) {
  const std::vector<uint8_t> request = BuildEchoRequest(0x1234, 1);
  // An 8-byte header plus 56 data bytes.
  ASSERT_EQ(request.size(), 64u);
  uint32_t sum = 0;
  // Summing the big-endian 16-bit words, checksum included, and folding the carries gives 0xFFFF
  // only when the one's-complement checksum is right.
  for (size_t i = 0; i < request.size(); i += 2) sum += (request[i] << 8) | request[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  EXPECT_EQ(sum, 0xFFFFu);
}

TEST(Tracer, UnresolvableAndIPv6TargetsFailAtOnce) {
  common::BlockingPool lookups(1, std::chrono::seconds(1), "lookups");
  WindowsTracer tracer(lookups);
  // An IPv6 literal counts as resolved, so the pair's error is empty while the result carries the
  // IPv6 message, no hops and the default route.
  auto [v6, v6_error] = tracer.Trace("2001:db8::1", {.MaxHops = 3});
  EXPECT_FALSE(v6_error);
  EXPECT_TRUE(v6.Hops.empty());
  EXPECT_EQ(v6.routeType.Key(), "unknown");
  EXPECT_EQ(v6.RouteQuality, 1);
  EXPECT_NE(v6.Error.find("IPv6"), std::string::npos) << v6.Error;
  // An empty host fails resolution, which sets both the pair's error and the result's Error to the
  // same text.
  auto [bad, bad_error] = tracer.Trace("", {});
  ASSERT_TRUE(bad_error);
  EXPECT_TRUE(bad.Error.starts_with("failed to resolve target: ")) << bad.Error;
  EXPECT_EQ(bad.Error, bad_error->Message());
}

}  // namespace
}  // namespace zelto::traceroute
