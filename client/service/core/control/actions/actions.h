// The whole action table: every action module's handlers, registered once before the HTTP interface serves.
#pragma once

namespace zelto::control {

void RegisterActions();

}  // namespace zelto::control
