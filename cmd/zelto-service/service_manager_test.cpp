#include "cmd/zelto-service/service_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "tests/support/test_support.h"

namespace zelto::cmd {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileBytes;
using testing::WriteFileBytes;

// A systemd manager on a temporary unit folder, with the fake systemctl of tests/service recording its calls.
class SystemdServiceManagerTest : public ::testing::Test {
 protected:
  SystemdServiceManagerTest()
      : units_(temp_.path() / "units"),
        package_units_(temp_.path() / "package-units"),
        fake_(temp_.path() / "fake"),
        fake_env_("FAKE_SYSTEMCTL_DIR", fake_) {
    fs::create_directories(units_);
    fs::create_directories(package_units_);
    fs::create_directories(fake_);
    auto created = NewSystemdServiceManager(ZeltoService(), {units_, ZELTO_FAKE_SYSTEMCTL, package_units_});
    EXPECT_TRUE(created.ok());
    manager_ = std::move(*created);
  }

  fs::path UnitPath() const { return units_ / "zelto.service"; }
  fs::path SocketPath() const { return units_ / "zelto.socket"; }
  std::string Calls() const { return fs::exists(fake_ / "calls") ? ReadFileBytes(fake_ / "calls") : ""; }
  void Answer(const std::string& show) { WriteFileBytes(fake_ / "show", show); }
  void Fail(const std::string& verb) { WriteFileBytes(fake_ / "fail", verb + "\n"); }

  testing::ScopedTempDir temp_;
  fs::path units_, package_units_, fake_;
  testing::ScopedEnv fake_env_;
  std::unique_ptr<ServiceManager> manager_;
};

TEST_F(SystemdServiceManagerTest, InstallWritesBothUnitsOnceMarkedAndEnablesThem) {
  ASSERT_TRUE(manager_->Install().ok());
  const auto expected =
      RenderUnitFiles(ZeltoService(), fs::read_symlink("/proc/self/exe"), UnitWriter::kInstallCommand);
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(ReadFileBytes(SocketPath()), expected->socket);
  EXPECT_EQ(ReadFileBytes(UnitPath()), expected->service);
  for (const fs::path& path : {SocketPath(), UnitPath()}) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u) << path;
  }
  const std::string registered = "daemon-reload\nenable zelto.socket zelto.service\n";
  EXPECT_EQ(Calls(), registered);

  // Either unit there already: nothing is written or asked of systemd.
  for (const fs::path& path : {UnitPath(), SocketPath()}) {
    fs::remove(UnitPath());
    fs::remove(SocketPath());
    WriteFileBytes(path, "edited by hand\n");
    const common::Status again = manager_->Install();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().Message(), "service zelto already exists: " + path.string());
    EXPECT_EQ(ReadFileBytes(path), "edited by hand\n");
    EXPECT_EQ(fs::exists(UnitPath()) + fs::exists(SocketPath()), 1) << path;
  }
  EXPECT_EQ(Calls(), registered);
}

TEST_F(SystemdServiceManagerTest, PackageUnitIsOneThatRunsThisProgram) {
  const fs::path packaged = package_units_ / "zelto.service";
  const std::string this_program =
      RenderUnitFiles(ZeltoService(), fs::read_symlink("/proc/self/exe"), UnitWriter::kPackage)->service;
  const std::string copy_elsewhere =
      RenderUnitFiles(ZeltoService(), "/opt/zelto/zelto-service", UnitWriter::kPackage)->service;
  const struct {
    std::optional<std::string> unit;  // the package's zelto.service; none: not there
    bool is_package_unit;
  } cases[] = {
      {std::nullopt, false},
      {this_program, true},
      // Another program behind the package's unit: a copy run from elsewhere may still install its own.
      {copy_elsewhere, false},
      {"[Unit]\nDescription=no command\n", false},
  };
  for (const auto& c : cases) {
    fs::remove(packaged);
    if (c.unit) WriteFileBytes(packaged, *c.unit);
    const auto found = manager_->PackageUnit();
    ASSERT_TRUE(found.ok()) << c.unit.value_or("(none)");
    EXPECT_EQ(*found, c.is_package_unit ? std::optional<fs::path>(packaged) : std::nullopt)
        << c.unit.value_or("(none)");
  }
  EXPECT_EQ(Calls(), "");
  EXPECT_TRUE(fs::is_empty(units_));
}

TEST_F(SystemdServiceManagerTest, FailedRegistrationLeavesNoUnitBehind) {
  const struct {
    const char* verb;
    const char* calls;
  } cases[] = {
      {"daemon-reload", "daemon-reload\n"},
      {"enable", "daemon-reload\nenable zelto.socket zelto.service\n"},
  };
  for (const auto& c : cases) {
    fs::remove(fake_ / "calls");
    Fail(c.verb);
    const common::Status installed = manager_->Install();
    ASSERT_FALSE(installed.ok()) << c.verb;
    EXPECT_NE(installed.error().Message().find("exit status 1: Failed to " + std::string(c.verb) +
                                               " unit: simulated failure"),
              std::string::npos)
        << installed.error().Message();
    EXPECT_FALSE(fs::exists(UnitPath())) << c.verb;
    EXPECT_FALSE(fs::exists(SocketPath())) << c.verb;
    EXPECT_EQ(Calls(), c.calls);
  }
}

TEST_F(SystemdServiceManagerTest, UninstallStopsDisablesAndRemovesBothUnits) {
  const common::Status absent = manager_->Uninstall();
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().Message(),
            "service zelto is not installed: " + UnitPath().string() + " not found");
  EXPECT_EQ(Calls(), "");

  const struct {
    bool with_socket;  // false: a unit written before the socket unit existed
    const char* calls;
  } cases[] = {
      {true, "stop zelto.socket zelto.service\ndisable zelto.socket zelto.service\ndaemon-reload\n"},
      {false, "stop zelto.service\ndisable zelto.service\ndaemon-reload\n"},
  };
  for (const auto& c : cases) {
    fs::remove(fake_ / "calls");
    WriteFileBytes(UnitPath(), "[Unit]\n");
    if (c.with_socket) WriteFileBytes(SocketPath(), "[Socket]\n");
    ASSERT_TRUE(manager_->Uninstall().ok()) << c.calls;
    EXPECT_FALSE(fs::exists(UnitPath()));
    EXPECT_FALSE(fs::exists(SocketPath()));
    EXPECT_EQ(Calls(), c.calls);
  }

  // A stop that fails changes nothing.
  fs::remove(fake_ / "calls");
  WriteFileBytes(UnitPath(), "[Unit]\n");
  WriteFileBytes(SocketPath(), "[Socket]\n");
  Fail("stop");
  ASSERT_FALSE(manager_->Uninstall().ok());
  EXPECT_TRUE(fs::exists(UnitPath()) && fs::exists(SocketPath()));
  EXPECT_EQ(Calls(), "stop zelto.socket zelto.service\n");
}

TEST_F(SystemdServiceManagerTest, ControlVerbsGoToSystemctl) {
  ASSERT_TRUE(manager_->Start().ok());
  ASSERT_TRUE(manager_->Stop().ok());
  ASSERT_TRUE(manager_->Restart().ok());
  EXPECT_EQ(Calls(), "start zelto.service\nstop zelto.service\nrestart zelto.service\n");

  Fail("start");
  const common::Status started = manager_->Start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().Message(),
            "systemctl start zelto.service: exit status 1: Failed to start unit: simulated failure");
}

TEST_F(SystemdServiceManagerTest, StatusFollowsSystemdStates) {
  using Kind = ServiceStatus::Kind;
  const struct {
    const char* show;
    Kind kind;
    const char* name;
  } cases[] = {
      {"LoadState=loaded\nActiveState=active\n", Kind::kRunning, "active"},
      {"ActiveState=inactive\nLoadState=loaded\n", Kind::kStopped, "inactive"},
      {"LoadState=loaded\nActiveState=failed\n", Kind::kStopped, "failed"},
      {"LoadState=loaded\nActiveState=activating\n", Kind::kOther, "activating"},
      {"LoadState=bad-setting\nActiveState=inactive\n", Kind::kUnknown, "bad-setting"},
  };
  for (const auto& c : cases) {
    Answer(c.show);
    const auto status = manager_->Status();
    ASSERT_TRUE(status.ok()) << c.show;
    EXPECT_EQ(status->kind, c.kind) << c.show;
    EXPECT_EQ(status->name, c.name) << c.show;
  }
  EXPECT_NE(Calls().find("show zelto.service --property=LoadState,ActiveState\n"), std::string::npos);
}

TEST_F(SystemdServiceManagerTest, StatusFailsWhenNotInstalledOrUnanswered) {
  const struct {
    const char* show;
    bool fail;
    const char* message;
  } cases[] = {
      {"LoadState=not-found\nActiveState=inactive\n", false, "service zelto is not installed"},
      {"", false, "systemctl show zelto.service: unexpected answer \"\""},
      {"", true,
       "systemctl show zelto.service --property=LoadState,ActiveState: exit status 1: Failed to show unit: "
       "simulated failure"},
  };
  for (const auto& c : cases) {
    Answer(c.show);
    if (c.fail) Fail("show");
    const auto status = manager_->Status();
    ASSERT_FALSE(status.ok()) << c.message;
    EXPECT_EQ(status.error().Message(), c.message);
  }
}

TEST(SystemdLocationsTest, EnvironmentOverridesOnlyWhenSet) {
  {
    testing::ScopedEnv units("ZELTO_SYSTEMD_UNIT_DIR", std::nullopt);
    testing::ScopedEnv systemctl("ZELTO_SYSTEMCTL", "");
    const SystemdLocations locations = DefaultSystemdLocations();
    EXPECT_EQ(locations.unit_dir, "/etc/systemd/system");
    EXPECT_EQ(locations.systemctl, "/usr/bin/systemctl");
  }
  testing::ScopedEnv units("ZELTO_SYSTEMD_UNIT_DIR", "/tmp/units");
  testing::ScopedEnv systemctl("ZELTO_SYSTEMCTL", "/tmp/fake");
  const SystemdLocations locations = DefaultSystemdLocations();
  EXPECT_EQ(locations.unit_dir, "/tmp/units");
  EXPECT_EQ(locations.systemctl, "/tmp/fake");
  EXPECT_EQ(locations.package_unit_dir, "/lib/systemd/system");
  EXPECT_FALSE(
      NewSystemdServiceManager(ZeltoService(), {"units", "/usr/bin/systemctl", "/lib/systemd/system"}).ok());
  EXPECT_FALSE(
      NewSystemdServiceManager(ZeltoService(), {"/etc/systemd/system", "systemctl", "/lib/systemd/system"})
          .ok());
  EXPECT_FALSE(
      NewSystemdServiceManager(ZeltoService(), {"/etc/systemd/system", "/usr/bin/systemctl", "system"}).ok());
}

}  // namespace
}  // namespace zelto::cmd
