// Rule text (the sectioned lists the rule updates produce and the cache keeps) built into a rule set and
// asked about names and addresses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/service/core/rule/rule_text.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelto;
  fuzz::FuzzInput input(data, size);
  const auto text = fuzz::FuzzInput::Text(input.Piece());
  const auto set = rule::NewRuleSet(text, nullptr);
  (void)set->Len();
  for (const std::string_view query : {"example.com", "a.b.example.com", "192.0.2.1", "2001:db8::1", ""}) {
    (void)set->Match(query);
  }
  // The rest of the input: one query a line.
  auto queries = fuzz::FuzzInput::Text(input.Rest());
  while (!queries.empty()) {
    const auto end = queries.find('\n');
    (void)set->Match(queries.substr(0, end));
    if (end == std::string_view::npos) break;
    queries.remove_prefix(end + 1);
  }
  return 0;
}
