/*
 * Table-driven checks of ParseParams on a record with a bool, text, a list, an integer, an
 * optional and a list of nested records. Each case gives the parameter text, an optional substring
 * the error must contain, and an optional check of the decoded record. The check also runs when an
 * error is expected, so partial filling is verified. A second test covers a record decoded by its
 * own from_json, whose nested keys must still be matched in any letter case.
 */
#include "client/service/core/control/http/params.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelto::control {
namespace {

// The element type of SampleParams::nodes, decoded through its own field table.
struct NodeInput {
  std::string id;
  std::string host;
  static constexpr auto Fields() {
    return std::tuple{Field("id", &NodeInput::id), Field("host", &NodeInput::host)};
  }
};

// Shaped like the parameters of the actions that take them: lists, nested records, integers, optionals.
struct SampleParams {
  // These defaults are what a null or empty parameter object leaves in place.
  bool force_direct = false;
  std::string server_id;
  std::vector<std::string> rule_types;
  std::int64_t max_hops = 0;
  std::optional<bool> detect_carrier;
  std::vector<NodeInput> nodes;
  static constexpr auto Fields() {
    return std::tuple{
        Field("force_direct", &SampleParams::force_direct),     Field("server_id", &SampleParams::server_id),
        Field("rule_types", &SampleParams::rule_types),         Field("max_hops", &SampleParams::max_hops),
        Field("detect_carrier", &SampleParams::detect_carrier), Field("nodes", &SampleParams::nodes)};
  }
};

struct ParamsCase {
  const char* name;
  const char* params;
  // When error_mentions is set, the error must also start with the prefix ParseParams adds.
  const char* error_mentions;  // null: must decode
  std::function<void(const SampleParams&)> check;
};

TEST(ParseParams, DecodesByTheFieldTable) {
  // 9223372036854775808 is one above the int64 maximum; it parses as unsigned and DecodeInteger
  // refuses it. List elements reuse the list's path without an index, so the error names
  // "nodes.host".
  const std::vector<ParamsCase> cases = {
      {"null is a zero record", "null", nullptr,
       [](const SampleParams& p) {
         // A null top value leaves every field at its default, without an error.
         EXPECT_FALSE(p.force_direct);
         EXPECT_EQ(p.max_hops, 0);
         EXPECT_FALSE(p.detect_carrier.has_value());
       }},
      {"empty object is a zero record", "{}", nullptr,
       [](const SampleParams& p) { EXPECT_TRUE(p.server_id.empty()); }},
      {"keys ignore letter case", R"({"Force_Direct":true,"SERVER_ID":"42"})", nullptr,
       [](const SampleParams& p) {
         EXPECT_TRUE(p.force_direct);
         EXPECT_EQ(p.server_id, "42");
       }},
      {"exact spelling wins over other case", R"({"force_direct":true,"FORCE_DIRECT":false})", nullptr,
       [](const SampleParams& p) { EXPECT_TRUE(p.force_direct); }},
      {"unknown keys are ignored", R"({"unknown":[1,2],"max_hops":7})", nullptr,
       [](const SampleParams& p) { EXPECT_EQ(p.max_hops, 7); }},
      {"nested records and lists", R"({"nodes":[{"HOST":"192.0.2.1","id":"a"}],"rule_types":["x","y"]})",
       nullptr,
       [](const SampleParams& p) {
         // "HOST" reaches NodeInput::host through the case-blind lookup inside the nested record.
         ASSERT_EQ(p.nodes.size(), 1u);
         EXPECT_EQ(p.nodes[0].host, "192.0.2.1");
         EXPECT_EQ(p.rule_types, (std::vector<std::string>{"x", "y"}));
       }},
      {"optional false is kept", R"({"detect_carrier":false})", nullptr,
       [](const SampleParams& p) { EXPECT_EQ(p.detect_carrier, std::optional<bool>(false)); }},
      {"null leaves a plain field zero", R"({"force_direct":null,"detect_carrier":null})", nullptr,
       [](const SampleParams& p) {
         // Null leaves the plain bool at its default and resets the optional.
         EXPECT_FALSE(p.force_direct);
         EXPECT_FALSE(p.detect_carrier.has_value());
       }},
      {"text for a boolean", R"({"force_direct":"yes"})", "force_direct", nullptr},
      {"fraction for an integer", R"({"max_hops":1.5})", "number 1.5", nullptr},
      {"integer out of range", R"({"max_hops":9223372036854775808})", "max_hops", nullptr},
      {"number for text", R"({"server_id":42})", "server_id", nullptr},
      {"wrong type inside a list element", R"({"nodes":[{"host":5}]})", "nodes.host", nullptr},
      {"other fields still filled after a failure", R"({"max_hops":"x","server_id":"7","force_direct":true})",
       "max_hops",
       [](const SampleParams& p) {
         // Decoding continues past the failed max_hops, so later fields are still filled.
         EXPECT_EQ(p.server_id, "7");
         EXPECT_TRUE(p.force_direct);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = ParseParams<SampleParams>(nlohmann::json::parse(c.params));
    if (c.error_mentions == nullptr) {
      // gtest builds the streamed message only when the expectation fails, which is when the error
      // is present.
      EXPECT_FALSE(parsed.error.has_value()) << parsed.error->Message();
    } else {
      ASSERT_TRUE(parsed.error.has_value());
      EXPECT_TRUE(parsed.error->Message().starts_with("解析参数失败: ")) << parsed.error->Message();
      EXPECT_NE(parsed.error->Message().find(c.error_mentions), std::string::npos) << parsed.error->Message();
    }
    // Runs for failing cases too, checking what was filled despite the error.
    if (c.check) c.check(parsed.value);
  }
}

// A record that brings its own nlohmann coding, as the stored configuration does.
struct OwnCodedRecord {
  std::string proxy_rule;
  // In JSON this sits under "socks5", so renaming must reach nested keys.
  std::string listen_at;
};

// Encoding a default record gives the reference keys NormalizeKeyCase matches against:
// "proxy_rule" and "socks5" with "listen_at" inside.
void to_json(nlohmann::json& j, const OwnCodedRecord& r) {
  j = {{"proxy_rule", r.proxy_rule}, {"socks5", {{"listen_at", r.listen_at}}}};
}

void from_json(const nlohmann::json& j, OwnCodedRecord& r) {
  // contains() matches exact spelling only, so "Proxy_Rule" is read here only after renaming.
  if (j.contains("proxy_rule")) j.at("proxy_rule").get_to(r.proxy_rule);
  if (j.contains("socks5") && j.at("socks5").contains("listen_at"))
    j.at("socks5").at("listen_at").get_to(r.listen_at);
}

TEST(ParseParams, RecordsWithTheirOwnDecoderSeeKeysInTheirOwnCase) {
  // "SOCKS5" and "Listen_At" are renamed to "socks5" and "listen_at" through the nested reference
  // object.
  const auto parsed = ParseParams<OwnCodedRecord>(
      nlohmann::json::parse(R"({"Proxy_Rule":"global","SOCKS5":{"Listen_At":"x"}})"));
  ASSERT_FALSE(parsed.error.has_value()) << parsed.error->Message();
  EXPECT_EQ(parsed.value.proxy_rule, "global");
  EXPECT_EQ(parsed.value.listen_at, "x");

  // get_to throws on the number 5 for a string. DecodeWithFromJson records that failure, and
  // ParseParams adds its prefix.
  const auto wrong = ParseParams<OwnCodedRecord>(nlohmann::json::parse(R"({"proxy_rule":5})"));
  ASSERT_TRUE(wrong.error.has_value());
  EXPECT_TRUE(wrong.error->Message().starts_with("解析参数失败: "));
}

}  // namespace
}  // namespace zelto::control
