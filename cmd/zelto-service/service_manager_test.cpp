#include "cmd/zelto-service/service_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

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
    auto created = NewSystemdServiceManager(ZeltoService(), {units_, ZELTO_FAKE_SYSTEMCTL, package_units_},
                                            [this](std::uint16_t port) {
                                              asked_holder_ = port;
                                              return std::string("uid 65534, pid 812");
                                            });
    EXPECT_TRUE(created.ok());
    manager_ = std::move(*created);
  }

  fs::path UnitPath() const { return units_ / "zelto.service"; }
  fs::path SocketPath() const { return units_ / "zelto.socket"; }
  fs::path ProfilingPath() const { return units_ / "zelto-profiling.socket"; }
  std::string Calls() const { return fs::exists(fake_ / "calls") ? ReadFileBytes(fake_ / "calls") : ""; }
  void Answer(const std::string& show) { WriteFileBytes(fake_ / "show", show); }
  void AnswerFor(const std::string& unit, const std::string& show) {
    WriteFileBytes(fake_ / ("show." + unit), show);
  }
  void Fail(const std::string& verb) { WriteFileBytes(fake_ / "fail", verb + "\n"); }

  testing::ScopedTempDir temp_;
  fs::path units_, package_units_, fake_;
  testing::ScopedEnv fake_env_;
  std::unique_ptr<ServiceManager> manager_;
  std::optional<std::uint16_t> asked_holder_;
};

TEST_F(SystemdServiceManagerTest, InstallWritesTheUnitsOnceMarkedAndEnablesThem) {
  ASSERT_TRUE(manager_->Install().ok());
  const auto expected =
      RenderUnitFiles(ZeltoService(), fs::read_symlink("/proc/self/exe"), UnitWriter::kInstallCommand);
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(ReadFileBytes(SocketPath()), expected->socket);
  EXPECT_EQ(ReadFileBytes(ProfilingPath()), expected->profiling_socket);
  EXPECT_EQ(ReadFileBytes(UnitPath()), expected->service);
  for (const fs::path& path : {SocketPath(), ProfilingPath(), UnitPath()}) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u) << path;
  }
  const std::string registered = "daemon-reload\nenable zelto.socket zelto.service\n";
  EXPECT_EQ(Calls(), registered);

  // Any unit there already: nothing is written or asked of systemd.
  for (const fs::path& path : {UnitPath(), SocketPath(), ProfilingPath()}) {
    for (const fs::path& written : {UnitPath(), SocketPath(), ProfilingPath()}) fs::remove(written);
    WriteFileBytes(path, "edited by hand\n");
    const common::Status again = manager_->Install();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().Message(), "service zelto already exists: " + path.string());
    EXPECT_EQ(ReadFileBytes(path), "edited by hand\n");
    EXPECT_EQ(fs::exists(UnitPath()) + fs::exists(SocketPath()) + fs::exists(ProfilingPath()), 1) << path;
  }
  EXPECT_EQ(Calls(), registered);
}

TEST_F(SystemdServiceManagerTest, PackageUnitTellsWhetherItRunsThisProgramAndWhatStandsInFront) {
  const fs::path packaged = package_units_ / "zelto.service";
  const auto rendered = [](const fs::path& program, UnitWriter writer) {
    return RenderUnitFiles(ZeltoService(), program, writer)->service;
  };
  const std::string this_program = rendered(fs::read_symlink("/proc/self/exe"), UnitWriter::kPackage);
  const std::string copy_elsewhere = rendered("/opt/zelto/zelto-service", UnitWriter::kPackage);
  const std::string installed_copy = rendered("/opt/zelto/zelto-service", UnitWriter::kInstallCommand);
  const struct {
    std::optional<std::string> unit;      // the package's zelto.service; none: not there
    std::optional<std::string> in_front;  // zelto.service in the unit folder
    bool runs_this_program;
    bool shadowed_by_install;
  } cases[] = {
      {this_program, std::nullopt, true, false},
      {copy_elsewhere, std::nullopt, false, false},
      {"[Unit]\nDescription=no command\n", std::nullopt, false, false},
      {copy_elsewhere, installed_copy, false, true},
      // An administrator's copy of the package's unit is no unit of install's.
      {copy_elsewhere, copy_elsewhere, false, false},
  };
  for (const auto& c : cases) {
    fs::remove(UnitPath());
    WriteFileBytes(packaged, *c.unit);
    if (c.in_front) WriteFileBytes(UnitPath(), *c.in_front);
    const auto found = manager_->PackageUnit();
    ASSERT_TRUE(found.ok() && found->has_value()) << *c.unit;
    EXPECT_EQ((*found)->path, packaged);
    EXPECT_EQ((*found)->runs_this_program, c.runs_this_program) << *c.unit;
    EXPECT_EQ((*found)->shadowed_by_install, c.shadowed_by_install) << c.in_front.value_or("(none)");
  }
  fs::remove(packaged);
  const auto none = manager_->PackageUnit();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(Calls(), "");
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
    EXPECT_TRUE(fs::is_empty(units_)) << c.verb;
    EXPECT_EQ(Calls(), c.calls);
  }
}

TEST_F(SystemdServiceManagerTest, UninstallStopsDisablesAndRemovesTheUnits) {
  const common::Status absent = manager_->Uninstall();
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().Message(),
            "service zelto is not installed: " + UnitPath().string() + " not found");
  EXPECT_EQ(Calls(), "");

  const struct {
    std::vector<fs::path> sockets;  // none: a unit written before the socket units existed
    const char* calls;
  } cases[] = {
      {{SocketPath(), ProfilingPath()},
       "stop zelto.socket zelto-profiling.socket zelto.service\ndisable zelto.socket zelto.service\n"
       "daemon-reload\n"},
      {{SocketPath()},
       "stop zelto.socket zelto.service\ndisable zelto.socket zelto.service\ndaemon-reload\n"},
      {{}, "stop zelto.service\ndisable zelto.service\ndaemon-reload\n"},
  };
  for (const auto& c : cases) {
    fs::remove(fake_ / "calls");
    WriteFileBytes(UnitPath(), "[Unit]\n");
    for (const fs::path& socket : c.sockets) WriteFileBytes(socket, "[Socket]\n");
    ASSERT_TRUE(manager_->Uninstall().ok()) << c.calls;
    EXPECT_TRUE(fs::is_empty(units_)) << c.calls;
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

// The package's units or install's: stop takes the sockets down with the service (a connection would start
// it again); start and restart name the service only, whose start starts the sockets, then ask whether the
// control socket listens.
TEST_F(SystemdServiceManagerTest, ControlVerbsCoverTheSockets) {
  const struct {
    fs::path folder;
    std::vector<std::string> sockets;
    const char* calls;
  } cases[] = {
      {package_units_,
       {"zelto.socket", "zelto-profiling.socket"},
       "start zelto.service\nshow zelto.socket --property=ActiveState\n"
       "stop zelto.socket zelto-profiling.socket zelto.service\n"
       "restart zelto.service\nshow zelto.socket --property=ActiveState\n"},
      {units_,
       {"zelto.socket", "zelto-profiling.socket"},
       "start zelto.service\nshow zelto.socket --property=ActiveState\n"
       "stop zelto.socket zelto-profiling.socket zelto.service\n"
       "restart zelto.service\nshow zelto.socket --property=ActiveState\n"},
      // A unit written before the socket units existed binds its own ports.
      {units_, {}, "start zelto.service\nstop zelto.service\nrestart zelto.service\n"},
  };
  Answer("ActiveState=active\n");
  for (const auto& c : cases) {
    fs::remove(fake_ / "calls");
    for (const fs::path& folder : {units_, package_units_}) {
      for (const char* name : {"zelto.socket", "zelto-profiling.socket"}) fs::remove(folder / name);
    }
    for (const std::string& socket : c.sockets) WriteFileBytes(c.folder / socket, "[Socket]\n");
    ASSERT_TRUE(manager_->Start().ok()) << c.calls;
    ASSERT_TRUE(manager_->Stop().ok()) << c.calls;
    ASSERT_TRUE(manager_->Restart().ok()) << c.calls;
    EXPECT_EQ(Calls(), c.calls);
  }
  EXPECT_FALSE(asked_holder_);

  Fail("start");
  const common::Status started = manager_->Start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().Message(),
            "systemctl start zelto.service: exit status 1: Failed to start unit: simulated failure");
}

// systemctl reports the service started although its socket could not listen: the command fails, and names
// who holds the port.
TEST_F(SystemdServiceManagerTest, StartAndRestartFailWhileTheControlSocketDoesNotListen) {
  WriteFileBytes(package_units_ / "zelto.socket", "[Socket]\n");
  AnswerFor("zelto.service", "ActiveState=active\n");
  AnswerFor("zelto.socket", "ActiveState=failed\n");
  for (common::Status (ServiceManager::*verb)() : {&ServiceManager::Start, &ServiceManager::Restart}) {
    asked_holder_.reset();
    const common::Status done = (*manager_.*verb)();
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(
        done.error().Message(),
        "zelto.socket is failed, not listening on 127.0.0.1:1777 (the port is held by uid 65534, pid 812); "
        "the service starts by itself once the port is free");
    EXPECT_EQ(asked_holder_, std::optional<std::uint16_t>(1777));
  }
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
