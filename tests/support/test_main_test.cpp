// The shared test main: a test binary run by hand, without ProgramData or with a blank one, keeps its data
// and the service log in a temporary folder, never in the machine's.
#include <gtest/gtest.h>

#include <filesystem>

#include "client/service/common/system_dirs.h"
#include "client/service/log/log.h"

namespace zelto {
namespace {

TEST(TestMain, DataFolderIsNeverTheMachines) {
  const std::filesystem::path data = common::ProgramDataDir();
  EXPECT_NE(data, "/var/lib");
  ASSERT_TRUE(std::filesystem::is_directory(data)) << data;
  log::Info("written where the test's data lives");
  log::Flush();
  EXPECT_TRUE(std::filesystem::exists(data / "zelto" / "logs" / "service.log")) << data;
}

}  // namespace
}  // namespace zelto
