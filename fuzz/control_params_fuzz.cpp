// Bodies of control requests (POST /core, /action/<name>): the first JSON value of the body, then its
// parameters decoded into the kinds of records the actions declare.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "client/service/core/config/config.h"
#include "client/service/core/config/simple_tunnel.h"
#include "client/service/core/control/http/json_text.h"
#include "client/service/core/control/http/params.h"

namespace {

using zelto::control::Field;

// A nested record, used as the element type of AllKinds::nodes so that the fuzzer reaches arrays
// of records.
struct Node {
  std::string id;
  std::int64_t hops = 0;
  static constexpr auto Fields() { return std::tuple{Field("id", &Node::id), Field("hops", &Node::hops)}; }
};

// Every field kind a parameter record may have.
struct AllKinds {
  bool flag = false;
  std::int64_t count = 0;
  std::uint16_t port = 0;
  double ratio = 0;
  std::string text;
  nlohmann::json raw;
  std::optional<std::string> maybe;
  std::vector<Node> nodes;
  std::optional<zelto::config::SimpleTunnel> tunnel;
  // Pairs each JSON key with the member pointer it fills, covering all nine members.
  static constexpr auto Fields() {
    return std::tuple{Field("flag", &AllKinds::flag),    Field("count", &AllKinds::count),
                      Field("port", &AllKinds::port),    Field("ratio", &AllKinds::ratio),
                      Field("text", &AllKinds::text),    Field("raw", &AllKinds::raw),
                      Field("maybe", &AllKinds::maybe),  Field("nodes", &AllKinds::nodes),
                      Field("tunnel", &AllKinds::tunnel)};
  }
};

// The envelope of a /core body: the action name and its parameters as raw JSON.
struct CoreRequest {
  std::string action;
  nlohmann::json params;
  static constexpr auto Fields() {
    return std::tuple{Field("action", &CoreRequest::action), Field("params", &CoreRequest::params)};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelto::control;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  nlohmann::json value;
  // A body that is not JSON throws and ends this input early; only nlohmann's exceptions are
  // caught here.
  try {
    value = DecodeFirstJSONValue(body);
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  auto request = DecodeJSON<CoreRequest>(value);
  // When the body holds an object `params`, that object is parsed; otherwise the whole body value
  // is. Either way, both shapes of request reach the parsers below.
  const SRequestParams& params = request.value.params.is_object() ? request.value.params : value;
  (void)ParseParams<AllKinds>(params);
  (void)ParseParams<zelto::config::Config>(params);
  (void)ParamsString(params);
  return 0;
}
