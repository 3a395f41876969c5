// The control actions that report and refresh the cached rule texts of the rule configurations:
// get_rule_status and update_rules. An update refreshes the cache only; the live rule set changes at the
// next reload (set_config with a rule type, or the next start).
#pragma once

#include <functional>

#include "client/service/common/error.h"
#include "client/service/core/control/http/envelope.h"
#include "client/service/core/rule/updater_clock.h"

namespace zelto::control {

// Adds get_rule_status and update_rules to the action table.
void RegisterRuleActions();

// What the handlers depend on, replaceable in tests.
struct RuleActionDeps {
  const rule::Clock* clock = &rule::SystemClock();
  std::function<common::Status()> update_rules;  // rule::UpdateRules when empty
};

SResponse HandleGetRuleStatus(const SRequestParams& params, const RuleActionDeps& deps = {});
SResponse HandleUpdateRules(const SRequestParams& params, const RuleActionDeps& deps = {});

}  // namespace zelto::control
