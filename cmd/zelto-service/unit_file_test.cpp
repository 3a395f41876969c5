#include "cmd/zelto-service/unit_file.h"

#include <gtest/gtest.h>

namespace zelto::cmd {
namespace {

TEST(UnitFileTest, RestartsForeverAsRootAndStartsAtBoot) {
  const auto text = RenderUnitFile(ZeltoService(), "/usr/bin/zelto-service");
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text,
            "[Unit]\n"
            "Description=Zelto 控制服务器\n"
            "Documentation=man:zelto-service(8)\n"
            "After=network.target\n"
            "StartLimitIntervalSec=0\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=/usr/bin/zelto-service run\n"
            "User=root\n"
            "Restart=always\n"
            "RestartSec=3\n"
            "LimitNOFILE=524288\n"
            "SyslogIdentifier=zelto\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(UnitName(ZeltoService()), "zelto.service");
}

TEST(UnitFileTest, ExecStartCarriesAnyPrintablePathLiterally) {
  const struct {
    const char* path;
    const char* exec_start;
  } cases[] = {
      {"/opt/zelto-1.2_x+y/zelto-service", "ExecStart=/opt/zelto-1.2_x+y/zelto-service run\n"},
      {"/opt/Zelto VPN/zelto-service", "ExecStart=\"/opt/Zelto VPN/zelto-service\" run\n"},
      {"/opt/100%/zelto-service", "ExecStart=\"/opt/100%%/zelto-service\" run\n"},
      {"/opt/a\"b\\c/zelto-service", "ExecStart=\"/opt/a\\\"b\\\\c/zelto-service\" run\n"},
      {"/opt/a;b/zelto-service", "ExecStart=\"/opt/a;b/zelto-service\" run\n"},
  };
  for (const auto& c : cases) {
    const auto text = RenderUnitFile(ZeltoService(), c.path);
    ASSERT_TRUE(text.ok()) << c.path;
    EXPECT_NE(text->find(c.exec_start), std::string::npos) << *text;
  }
}

TEST(UnitFileTest, RefusesPathsAUnitLineCannotCarry) {
  for (const char* path : {"zelto-service", "bin/zelto-service", "/opt/a\nExecStartPre=/bin/evil"}) {
    EXPECT_FALSE(RenderUnitFile(ZeltoService(), path).ok()) << path;
  }
}

}  // namespace
}  // namespace zelto::cmd
