// A rule engine installed as the process's (what rule::Match and the like read), for a test that routes by
// the rules without the service. It starts no rule updates.
#pragma once

#include "client/service/common/owned.h"
#include "client/service/core/rule/engine.h"
#include "client/service/core/rule/updater_pending.h"

namespace zelto::rule::testing {

class RuleEngineFixture {
 public:
  RuleEngineFixture() { engine_.Emplace(pending_, nullptr); }

  RuleEngine& engine() { return *engine_; }
  PendingRuleUpdates& pending() { return pending_; }

 private:
  PendingRuleUpdates pending_;
  common::OwnedModule<RuleEngine> engine_;
};

}  // namespace zelto::rule::testing
