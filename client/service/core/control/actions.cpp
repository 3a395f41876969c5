#include "client/service/core/control/actions.h"

#include "client/service/core/control/config_actions.h"
#include "client/service/core/control/diagnose_actions.h"
#include "client/service/core/control/diagnostic_actions.h"
#include "client/service/core/control/rule_actions.h"
#include "client/service/core/control/speedtest_actions.h"
#include "client/service/core/control/vpn_actions.h"

namespace zelto::control {

void RegisterActions() {
  // The VPN, rule, diagnosis and maintenance actions join here as their modules arrive; until then the
  // router answers them "Unsupported action".
  RegisterConfigActions();
  RegisterRuleActions();
  RegisterVPNActions();
  RegisterSpeedtestActions();
  RegisterDiagnoseActions();
  RegisterDiagnosticActions();
}

}  // namespace zelto::control
