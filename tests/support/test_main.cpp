// The main of every unit test binary. Each test runs in a process of its own, which owns the process's
// settings as the service does for its run: the data folders and storage lock, the configuration's state, and
// the name look-ups' workers.
// Run outside ctest, it keeps its data in a temporary folder unless ProgramData names one.
#include <gtest/gtest.h>

#include "client/service/common/data_settings.h"
#include "client/service/common/http/name_lookup.h"
#include "client/service/common/owned.h"
#include "client/service/core/config/config_state.h"
#include "tests/support/program_data.h"

int main(int argc, char** argv) {
  const zelto::testing::ScopedProgramData program_data;
  zelto::common::OwnedModule<zelto::common::DataSettings> data_settings;
  data_settings.Emplace();
  zelto::common::OwnedModule<zelto::config::ConfigState> config_state;
  config_state.Emplace();
  zelto::common::OwnedModule<zelto::common::http::NameLookups> name_lookups;
  name_lookups.Emplace();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
