/*
 * Builds the GTK application window from its WindowDefinition and drives it. The constructor
 * applies the definition's title, size, flags and size limits and adds the content widget. It
 * registers window_ as a weak pointer, so GObject sets it to null if the window is destroyed.
 * Every method then checks window_ first, and the destructor removes the pointer while the window
 * lives. show, hide and bring_forward change visibility and focus, and adjust_size takes a
 * monitor's geometry, sizes the window through compute_window_size and centres it.
 */
#include "desktop/shell/host/window.h"

#include <cmath>
#include <string>

#include "desktop/shell/host/log.h"
#include "desktop/shell/host/window_size.h"

namespace zelto::desktop {

MainWindow::MainWindow(GtkApplication* app, const WindowDefinition& definition, GtkWidget* content)
    : window_(GTK_WINDOW(gtk_application_window_new(app))) {
  gtk_widget_set_name(GTK_WIDGET(window_), definition.label.c_str());
  gtk_window_set_title(window_, definition.title.c_str());
  gtk_window_set_default_size(window_, definition.width, definition.height);
  gtk_window_set_resizable(window_, definition.resizable);
  gtk_window_set_decorated(window_, definition.decorations);
  gtk_window_set_accept_focus(window_, definition.focus);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  // Zero-initialised, and only the min and max hints are passed, so the remaining GdkGeometry
  // fields are ignored.
  GdkGeometry limits{};
  limits.min_width = definition.min_width;
  limits.min_height = definition.min_height;
  limits.max_width = definition.max_width;
  limits.max_height = G_MAXSHORT;  // height unlimited
  gtk_window_set_geometry_hints(window_, nullptr, &limits,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_container_add(GTK_CONTAINER(window_), content);
  // Should the window system destroy the window, the operations find it absent and do nothing.
  g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  if (!definition.maximizable && !definition.minimizable) {
    // No maximise or minimise button in the frame; minimising from the program (hide) still works.
    g_signal_connect(window_, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                       gdk_window_set_decorations(
                           gtk_widget_get_window(widget),
                           static_cast<GdkWMDecoration>(GDK_DECOR_BORDER | GDK_DECOR_RESIZEH |
                                                        GDK_DECOR_TITLE | GDK_DECOR_MENU));
                     }),
                     nullptr);
  }
}

MainWindow::~MainWindow() {
  // After destruction GObject has already nulled window_ and dropped the weak pointer, so only a
  // live window needs it removed.
  if (window_ != nullptr)
    g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
}

void MainWindow::show() {
  if (window_ == nullptr) return;
  gtk_window_deiconify(window_);
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);
  gtk_window_set_keep_above(window_, TRUE);
  gtk_window_set_keep_above(window_, FALSE);
  log_debug(target::kWindow, "Window shown and focused");
}

void MainWindow::hide() {
  if (window_ == nullptr) return;
  gtk_window_iconify(window_);
  log_debug(target::kWindow, "Window minimized (Windows)");
}

void MainWindow::bring_forward() {
  if (window_ == nullptr) return;
  gtk_window_deiconify(window_);
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

bool MainWindow::adjust_size() {
  // The only false result: with no monitor the window is still there and the result is true.
  if (window_ == nullptr) return false;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  // The primary monitor can be null, for example when the window system names none; the first
  // monitor is then used.
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor != nullptr) {
    log_debug(target::kWindow, "Using primary monitor for window sizing");
  } else {
    log_info(target::kWindow, "primary_monitor() unavailable, using available_monitors()");
    if (gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor == nullptr) {
    // Nothing to size from: the window keeps the size of its definition and is still shown.
    log_error(target::kWindow, "Failed to set window size: no monitor available");
    return true;
  }
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  // The scale factor is a whole number, so the logged percentage is a multiple of 100, such as
  // 200%.
  const int scale = gdk_monitor_get_scale_factor(monitor);
  // GDK reports application pixels; the rule works from the physical size and the scale.
  const auto physical_width = static_cast<std::uint32_t>(area.width * scale);
  // A 1920x1080 screen at scale 2 reports 960x540 here, which becomes 1080 physical pixels high
  // and a logical height of 540 in compute_window_size.
  const auto physical_height = static_cast<std::uint32_t>(area.height * scale);
  const WindowSize size = compute_window_size(physical_height, scale);
  log_info(target::kWindow,
           "Window size: " + std::to_string(size.width) + "x" + std::to_string(size.height) +
               " logical (screen: " + std::to_string(physical_width) + "x" + std::to_string(physical_height) +
               " physical, scale: " + std::to_string(static_cast<long>(std::lround(scale * 100.0))) + "%)");
  log_info(target::kWindow, "Adjusting window size to " + std::to_string(size.width) + "x" +
                                std::to_string(size.height) + " (portrait orientation)");
  gtk_window_resize(window_, static_cast<int>(size.width), static_cast<int>(size.height));
  // Centre on the monitor the size was taken from.
  gtk_window_move(window_, area.x + (area.width - static_cast<int>(size.width)) / 2,
                  area.y + (area.height - static_cast<int>(size.height)) / 2);
  log_info(target::kWindow, "Window size adjusted, waiting for frontend_ready()");
  return true;
}

}  // namespace zelto::desktop
