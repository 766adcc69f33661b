/*
 * Reads the monitors of the default GDK display and turns each one into a Monitor in physical
 * pixels. to_monitor multiplies GDK's logical geometry by the monitor's scale factor. monitors
 * lists every monitor, current_monitor asks GDK for the one under a window's GDK window, and
 * primary_monitor falls back to the first listed monitor when none is marked primary.
 */
#include "platform/ui/monitors.h"

#include "platform/ui/webview_window.h"

#include <gtk/gtk.h>

namespace quorvane_desktop::platform {

namespace {

Monitor to_monitor(GdkMonitor* monitor)
{
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    // The factor is floored at 1 so that a reported 0 cannot zero the geometry. For example, a
    // 1920x1080 logical monitor at factor 2 yields 3840x2160 at scale 2.
    const int factor = std::max(1, gdk_monitor_get_scale_factor(monitor));
    // Negative sizes become 0 before the unsigned cast, so they cannot wrap to huge values.
    return Monitor { geometry.x * factor, geometry.y * factor, std::uint32_t(std::max(0, geometry.width) * factor),
        std::uint32_t(std::max(0, geometry.height) * factor), factor };
}

} // namespace

std::vector<Monitor> monitors()
{
    std::vector<Monitor> found;
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return found;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        if (GdkMonitor* monitor = gdk_display_get_monitor(display, i))
            found.push_back(to_monitor(monitor));
    }
    return found;
}

std::optional<Monitor> current_monitor(const WebviewWindow& window)
{
    GdkDisplay* display = gdk_display_get_default();
    GtkWindow* gtk = window.gtk_window();
    // A window that is not realized yet has no GDK window, so it gets no monitor.
    GdkWindow* gdk = gtk ? gtk_widget_get_window(GTK_WIDGET(gtk)) : nullptr;
    if (!display || !gdk)
        return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk);
    if (!monitor)
        return std::nullopt;
    return to_monitor(monitor);
}

std::optional<Monitor> primary_monitor()
{
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (!monitor)
        return std::nullopt;
    return to_monitor(monitor);
}

} // namespace quorvane_desktop::platform
