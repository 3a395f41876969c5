/*
 * Tests the autostart helpers: choosing the base folder, quoting Exec, reading an entry back
 * through GLib's parsers, the rules for an enabled entry, and enabling, disabling and checking a
 * real file in a temporary folder.
 */
#include "desktop/shell/bridge/autostart.h"

#include <glib.h>
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace zelto::desktop::autostart {
namespace {

using zelto::testing::ReadFileBytes;
using zelto::testing::ScopedTempDir;
using zelto::testing::WriteFileBytes;

// Covers an absolute, a relative, an empty and a null XDG_CONFIG_HOME; only the absolute one is
// used.
TEST(AutostartTest, FolderFollowsTheBaseDirectoryRules) {
  EXPECT_EQ(folder("/cfg", "/home/u"), "/cfg/autostart");
  EXPECT_EQ(folder("relative/cfg", "/home/u"), "/home/u/.config/autostart");
  EXPECT_EQ(folder("", "/home/u"), "/home/u/.config/autostart");
  EXPECT_EQ(folder(nullptr, "/home/u"), "/home/u/.config/autostart");
}

TEST(AutostartTest, ExecQuotesReservedCharactersAndEndsInMinimized) {
  struct Case {
    const char* program;
    const char* exec;
  };
  // One case per rule: a plain path stays bare, a space forces quotes, each of $, double quote,
  // backquote and backslash gains a backslash inside the quotes, and a percent sign is doubled
  // without quotes.
  const Case cases[] = {
      {"/usr/bin/zelto-desktop", "/usr/bin/zelto-desktop --minimized"},
      {"/opt/My Apps/zelto-desktop", "\"/opt/My Apps/zelto-desktop\" --minimized"},
      {"/opt/a$b\"c`d\\e/zelto", "\"/opt/a\\$b\\\"c\\`d\\\\e/zelto\" --minimized"},
      {"/opt/100%/zelto", "/opt/100%%/zelto --minimized"},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_line(c.program), c.exec) << c.program;
}

TEST(AutostartTest, EntryReadsBackAsTheProgramsCommandLine) {
  // A path with a space checks that key-file escaping and Exec quoting, taken together, still
  // split back into exactly the path and --minimized.
  std::string text = entry_text("/opt/My Apps/zelto-desktop", "com.zelto.desktop");
  GKeyFile* file = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) << text;
  gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
  // What a session's launcher runs: the entry's Exec split as the desktop-entry rules say.
  gchar** argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(exec, nullptr, &argv, nullptr));
  ASSERT_EQ(g_strv_length(argv), 2u);
  EXPECT_STREQ(argv[0], "/opt/My Apps/zelto-desktop");
  EXPECT_STREQ(argv[1], "--minimized");
  gchar* type = g_key_file_get_string(file, "Desktop Entry", "Type", nullptr);
  EXPECT_STREQ(type, "Application");
  g_free(type);
  g_strfreev(argv);
  g_free(exec);
  g_key_file_free(file);
  EXPECT_TRUE(entry_enabled(text));
}

TEST(AutostartTest, AnEntryHiddenOrSwitchedOffIsNotEnabled) {
  // A minimal entry with only Type and Exec, which the defaults must count as enabled.
  const std::string head = "[Desktop Entry]\nType=Application\nExec=/usr/bin/zelto-desktop --minimized\n";
  EXPECT_TRUE(entry_enabled(head));
  EXPECT_FALSE(entry_enabled(head + "Hidden=true\n"));
  EXPECT_FALSE(entry_enabled(head + "X-GNOME-Autostart-enabled=false\n"));
  EXPECT_TRUE(entry_enabled(head + "Hidden=false\n"));
  EXPECT_FALSE(entry_enabled("[Desktop Entry]\nType=Application\n"));  // nothing to start
  EXPECT_FALSE(entry_enabled("not an entry"));
}

TEST(AutostartTest, EnableWritesDisableRemovesIsEnabledReads) {
  ScopedTempDir temp;
  auto path = temp.path() / "config" / "autostart" / "com.zelto.desktop.desktop";
  // Checked before anything exists: a missing file reads as not enabled.
  EXPECT_FALSE(is_enabled(path));
  EXPECT_EQ(disable(path), std::nullopt);  // nothing there: already what was asked
  ASSERT_EQ(enable(path, "/usr/bin/zelto-desktop", "com.zelto.desktop"), std::nullopt);
  EXPECT_TRUE(is_enabled(path));
  // The file on disk holds exactly the text that entry_text builds.
  EXPECT_EQ(ReadFileBytes(path), entry_text("/usr/bin/zelto-desktop", "com.zelto.desktop"));
  ASSERT_EQ(disable(path), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(is_enabled(path));

  // A folder that cannot be made is an error, not a silent success.
  WriteFileBytes(temp.path() / "blocked", "a file where the folder goes");
  // The regular file named blocked sits where a folder must be created, so enable has to return
  // the creation error.
  auto error = enable(temp.path() / "blocked" / "autostart" / "x.desktop", "/usr/bin/zelto-desktop", "x");
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("failed to create"), std::string::npos) << *error;
}

}  // namespace
}  // namespace zelto::desktop::autostart
