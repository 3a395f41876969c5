// Window "main": created hidden from its definition; shown, "hidden" (minimised) and sized at a normal start.
#pragma once

#include <gtk/gtk.h>

#include "desktop/shell/host/manifest.h"

namespace zelto::desktop {

class MainWindow {
 public:
  MainWindow(GtkApplication* app, const WindowDefinition& definition, GtkWidget* content);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Null once the window system has destroyed the window.
  GtkWindow* gtk() const { return window_; }

  // Unminimise, show, focus, and raise above other programs' windows without staying on top.
  void show();
  // Minimises the window; it stays in the task bar.
  void hide();
  // The size rule of a normal start, then centring on the monitor. True when the window is there to show.
  // All operations do nothing when the window no longer exists.
  bool adjust_size();
  // A second start: unminimise, show and focus.
  void bring_forward();

 private:
  GtkWindow* window_;
};

}  // namespace zelto::desktop
