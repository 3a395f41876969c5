// The route-diagnosis actions "diagnose_routes" and "get_diagnose_status".
#pragma once

namespace zelto::control {

class DiagnoseRunner;

void RegisterRouteDiagnosisActions();
// The runner the actions use, set by the service while it runs; without one they answer that the diagnosis
// is unavailable.
void SetDiagnoseRunner(DiagnoseRunner* runner);

}  // namespace zelto::control
