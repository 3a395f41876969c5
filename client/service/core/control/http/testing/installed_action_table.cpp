/*
 * Creates one static table on the first call, installs it through a static common::Installation
 * that lives until the program ends, and returns it.
 */
#include "client/service/core/control/http/testing/installed_action_table.h"

#include "client/service/common/owned.h"

namespace zelto::testing {

control::ActionTable& InstalledActionTable() {
  static control::ActionTable table;
  static const common::Installation<control::ActionTable> installed(table);
  return table;
}

}  // namespace zelto::testing
