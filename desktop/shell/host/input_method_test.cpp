/*
 * Checks use_simple_input_method_without_framework against four combinations of GTK_IM_MODULE and
 * XMODIFIERS, asserting both its answer and the GTK_IM_MODULE value it leaves behind. Both
 * variables are saved before the cases run and put back afterwards, because setenv changes the
 * environment of the whole test process.
 */
#include "desktop/shell/host/input_method.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace zelto::desktop {
namespace {

// A null value removes the variable instead of setting it to an empty string, so each case can
// model "not set".
void set_or_unset(const char* name, const char* value) {
  value != nullptr ? setenv(name, value, 1) : unsetenv(name);
}

// Gives nullopt for an unset variable, so the comparisons tell unset apart from empty.
std::optional<std::string> read(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// A setting the user or the session made is kept; only a session that names no input method gets GTK's own.
TEST(InputMethodTest, SimpleContextOnlyWhenNothingIsConfigured) {
  struct Case {
    const char* gtk_im_module;
    const char* xmodifiers;
    bool chosen;
    std::optional<std::string> gtk_im_module_after;
  };
  // In the third case GTK_IM_MODULE must stay unset: an XMODIFIERS naming an input method is
  // enough for the function to choose nothing.
  const Case cases[] = {
      {nullptr, nullptr, true, "gtk-im-context-simple"},
      {"ibus", nullptr, false, "ibus"},
      {nullptr, "@im=fcitx", false, std::nullopt},
      {"xim", "@im=none", false, "xim"},
  };
  const auto saved_module = read("GTK_IM_MODULE"), saved_modifiers = read("XMODIFIERS");
  for (const Case& c : cases) {
    set_or_unset("GTK_IM_MODULE", c.gtk_im_module);
    set_or_unset("XMODIFIERS", c.xmodifiers);
    EXPECT_EQ(use_simple_input_method_without_framework(), c.chosen);
    EXPECT_EQ(read("GTK_IM_MODULE"), c.gtk_im_module_after);
  }
  set_or_unset("GTK_IM_MODULE", saved_module ? saved_module->c_str() : nullptr);
  set_or_unset("XMODIFIERS", saved_modifiers ? saved_modifiers->c_str() : nullptr);
}

}  // namespace
}  // namespace zelto::desktop
