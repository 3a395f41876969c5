#include "client/service/log/level.h"

#include <gtest/gtest.h>

namespace zelto::log {
namespace {

TEST(CoreMinimumFor, MapsLevelNumbersToTheLowestLevelWritten) {
  const struct {
    int number;
    Level minimum;
  } cases[] = {{-1, Level::Info}, {0, Level::Debug}, {1, Level::Debug}, {2, Level::Info},
               {3, Level::Warn},  {4, Level::Error}, {5, Level::Info}};
  for (const auto& c : cases) {
    EXPECT_EQ(CoreMinimumFor(c.number), c.minimum) << "number " << c.number;
  }
}

}  // namespace
}  // namespace zelto::log
