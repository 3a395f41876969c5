#include "client/service/core/control/actions/actions.h"

#include "client/service/core/control/actions/config_actions.h"
#include "client/service/core/control/actions/log_and_memory_actions.h"
#include "client/service/core/control/actions/route_diagnosis_actions.h"
#include "client/service/core/control/actions/rule_actions.h"
#include "client/service/core/control/actions/speedtest_actions.h"
#include "client/service/core/control/actions/vpn_actions.h"

namespace zelto::control {

void RegisterActions() {
  // The VPN, rule, diagnosis and maintenance actions join here as their modules arrive; until then the
  // router answers them "Unsupported action".
  RegisterConfigActions();
  RegisterRuleActions();
  RegisterVPNActions();
  RegisterSpeedtestActions();
  RegisterRouteDiagnosisActions();
  RegisterLogAndMemoryActions();
}

}  // namespace zelto::control
