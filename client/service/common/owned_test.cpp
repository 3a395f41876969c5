#include "client/service/common/owned.h"

#include <gtest/gtest.h>

namespace zelto::common {
namespace {

struct Module {
  int value = 0;
};

TEST(OwnedTest, ReachableExactlyWhileInstalled) {
  EXPECT_EQ(Owned<Module>::Find(), nullptr);
  {
    Module module{7};
    Installation<Module> installed(module);
    EXPECT_EQ(&Owned<Module>::Get(), &module);
    EXPECT_EQ(Owned<Module>::Get().value, 7);
  }
  EXPECT_EQ(Owned<Module>::Find(), nullptr);
}

struct Port {
  virtual ~Port() = default;
  virtual int Answer() = 0;
};

struct Implementation : Port {
  explicit Implementation(int value) : answer(value) {}
  int Answer() override { return answer; }
  int answer;
};

TEST(OwnedTest, AModuleSlotInstallsWhatItBuildsUnderItsInterfaceAndUninstallsOnReset) {
  OwnedModule<Implementation, Port> slot;
  EXPECT_FALSE(slot);
  slot.Emplace(42);
  EXPECT_EQ(Owned<Port>::Get().Answer(), 42);
  slot.Emplace(43);  // a rebuild replaces the installed instance
  EXPECT_EQ(Owned<Port>::Get().Answer(), 43);
  slot.Reset();
  EXPECT_EQ(Owned<Port>::Find(), nullptr);
}

TEST(OwnedDeathTest, UseBeforeInstallationAndASecondOwnerEndTheProcess) {
  EXPECT_DEATH(Owned<Module>::Get(), "fatal: zelto::common::.*Module used while no owner has installed it");
  Module first;
  Module second;
  Installation<Module> installed(first);
  EXPECT_DEATH(Installation<Module>{second}, "installed while another instance is installed");
}

}  // namespace
}  // namespace zelto::common
