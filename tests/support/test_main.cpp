// The main of every unit test binary. Each test runs in a process of its own, which owns the process's
// settings as the service does for its run: the data folders and storage lock, and the configuration's state.
#include <gtest/gtest.h>

#include "client/service/common/data_settings.h"
#include "client/service/common/owned.h"
#include "client/service/core/config/config_state.h"

int main(int argc, char** argv) {
  zelto::common::OwnedModule<zelto::common::DataSettings> data_settings;
  data_settings.Emplace();
  zelto::common::OwnedModule<zelto::config::ConfigState> config_state;
  config_state.Emplace();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
