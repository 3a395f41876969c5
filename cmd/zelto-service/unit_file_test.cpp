/*
 * Checks, byte for byte, the unit texts rendered for the package build. It also checks that only
 * the install writer adds its mark line, how ExecStart quotes and escapes unusual executable
 * paths, and which paths rendering refuses.
 */
#include "cmd/zelto-service/unit_file.h"

#include <gtest/gtest.h>

namespace zelto::cmd {
namespace {

// The package writer is used so the expected texts start at [Unit] with no mark line.
// TriggerLimitIntervalSec=0 and StartLimitIntervalSec=0 turn off systemd's rate limits, so systemd
// never stops the sockets or the service's restarts every 3 s for happening too often.
TEST(UnitFileTest, SocketsHoldOnePortEachForTheServiceThatRestartsForeverAsRoot) {
  const auto units = RenderUnitFiles(ZeltoService(), "/usr/bin/zelto-service", UnitWriter::kPackage);
  ASSERT_TRUE(units.ok()) << units.error().Message();
  EXPECT_EQ(units->socket,
            "[Unit]\n"
            "Description=Zelto 控制服务器: 127.0.0.1:1777\n"
            "Documentation=man:zelto-service(8)\n"
            "\n"
            "[Socket]\n"
            "ListenStream=127.0.0.1:1777\n"
            "Accept=no\n"
            "TriggerLimitIntervalSec=0\n"
            "\n"
            "[Install]\n"
            "WantedBy=sockets.target\n");
  // The profiling socket names zelto.service explicitly, since systemd would otherwise start
  // zelto-profiling.service for it. It has no [Install] section and is pulled in by the service's
  // Wants= line instead.
  EXPECT_EQ(units->profiling_socket,
            "[Unit]\n"
            "Description=Zelto 控制服务器: profiling, 127.0.0.1:6060\n"
            "Documentation=man:zelto-service(8)\n"
            "\n"
            "[Socket]\n"
            "ListenStream=127.0.0.1:6060\n"
            "Accept=no\n"
            "Service=zelto.service\n"
            "TriggerLimitIntervalSec=0\n");
  EXPECT_EQ(units->service,
            "[Unit]\n"
            "Description=Zelto 控制服务器\n"
            "Documentation=man:zelto-service(8)\n"
            "Wants=zelto.socket zelto-profiling.socket\n"
            "After=network.target zelto.socket zelto-profiling.socket\n"
            "StartLimitIntervalSec=0\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=/usr/bin/zelto-service run --from-socket-unit\n"
            "User=root\n"
            "Restart=always\n"
            "RestartSec=3\n"
            "LimitNOFILE=524288\n"
            "SyslogIdentifier=zelto\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(UnitName(ZeltoService()), "zelto.service");
  EXPECT_EQ(SocketUnitName(ZeltoService()), "zelto.socket");
  EXPECT_EQ(ProfilingSocketUnitName(ZeltoService()), "zelto-profiling.socket");
}

// The package's purge tells the units `install` wrote from an administrator's copy of the package's unit
// by the first line alone.
TEST(UnitFileTest, OnlyInstallMarksItsUnits) {
  const auto shipped = RenderUnitFiles(ZeltoService(), "/usr/bin/zelto-service", UnitWriter::kPackage);
  const auto installed =
      RenderUnitFiles(ZeltoService(), "/usr/bin/zelto-service", UnitWriter::kInstallCommand);
  ASSERT_TRUE(shipped.ok() && installed.ok());
  const std::string mark = "# Written by zelto-service install.\n";
  // Each installed text must equal the shipped one with the mark line put in front, so the two
  // writers cannot drift apart in content.
  EXPECT_EQ(installed->socket, mark + shipped->socket);
  EXPECT_EQ(installed->profiling_socket, mark + shipped->profiling_socket);
  EXPECT_EQ(installed->service, mark + shipped->service);
  for (const std::string* text : {&shipped->socket, &shipped->profiling_socket, &shipped->service}) {
    EXPECT_EQ(text->find("# Written"), std::string::npos) << *text;
  }
}

// A path made only of letters, digits and -._+/ stays bare. A space or semicolon makes it quoted,
// % is doubled because systemd expands % specifiers, and a quote or backslash inside the quotes
// gets a backslash before it.
TEST(UnitFileTest, ExecStartCarriesAnyPrintablePathLiterally) {
  const struct {
    const char* path;
    const char* exec_start;
  } cases[] = {
      {"/opt/zelto-1.2_x+y/zelto-service",
       "ExecStart=/opt/zelto-1.2_x+y/zelto-service run --from-socket-unit\n"},
      {"/opt/Zelto VPN/zelto-service", "ExecStart=\"/opt/Zelto VPN/zelto-service\" run --from-socket-unit\n"},
      {"/opt/100%/zelto-service", "ExecStart=\"/opt/100%%/zelto-service\" run --from-socket-unit\n"},
      {"/opt/a\"b\\c/zelto-service", "ExecStart=\"/opt/a\\\"b\\\\c/zelto-service\" run --from-socket-unit\n"},
      {"/opt/a;b/zelto-service", "ExecStart=\"/opt/a;b/zelto-service\" run --from-socket-unit\n"},
  };
  for (const auto& c : cases) {
    const auto units = RenderUnitFiles(ZeltoService(), c.path, UnitWriter::kInstallCommand);
    ASSERT_TRUE(units.ok()) << c.path;
    EXPECT_NE(units->service.find(c.exec_start), std::string::npos) << units->service;
  }
}

TEST(UnitFileTest, RefusesPathsAUnitLineCannotCarry) {
  // A relative path is refused, and so is one with a newline, which would end the ExecStart line
  // and start another directive.
  for (const char* path : {"zelto-service", "bin/zelto-service", "/opt/a\nExecStartPre=/bin/evil"}) {
    EXPECT_FALSE(RenderUnitFiles(ZeltoService(), path, UnitWriter::kInstallCommand).ok()) << path;
  }
}

}  // namespace
}  // namespace zelto::cmd
