// The action table of a test program, installed as the service installs its own (common::Owned), on the
// first call and until the program ends. Tests that register or run actions call it first.
#pragma once

#include "client/service/core/control/http/router.h"

namespace zelto::testing {

control::ActionTable& InstalledActionTable();

}  // namespace zelto::testing
