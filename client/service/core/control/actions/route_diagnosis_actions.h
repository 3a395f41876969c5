// The route-diagnosis actions "diagnose_routes" and "get_diagnose_status".
#pragma once

namespace zelto::control {

// The actions use the runner the service owns (common::Owned<DiagnoseRunner>); while there is none they
// answer that the diagnosis is unavailable.
void RegisterRouteDiagnosisActions();

}  // namespace zelto::control
