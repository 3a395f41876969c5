// The route-diagnosis actions "diagnose_routes" and "get_diagnose_status".
#pragma once

namespace zelto::control {

void RegisterRouteDiagnosisActions();

}  // namespace zelto::control
