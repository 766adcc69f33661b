/*
 * Keeps each tracked window's size, place and modes in memory keyed by label, and moves them
 * between that map and a JSON file. The first `restore` of a tracked window loads the file into
 * the map once, then applies that window's record to its GTK window. `follow` connects GTK events
 * whose handler calls `update`, which rewrites the record from the window's current state. `save`
 * serializes a snapshot of the map and writes it. `m_mutex` guards the map and the loaded flag;
 * `m_write_mutex` orders whole saves.
 */
#include "platform/ui/window_state.h"

#include "platform/fs/own_file.h"
#include "platform/json/json.h"
#include "platform/ui/webview_window.h"

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

namespace quorvane_desktop::platform {

namespace fs = std::filesystem;

namespace {

// Decides whether a saved place still lands on any monitor by intersecting the window rectangle
// with each monitor's geometry; with no default display the answer is false, so the place is not
// applied.
bool touches_a_monitor(int x, int y, int width, int height)
{
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return false;
    // A size of zero or less is raised to 1, because an empty rectangle intersects nothing; a
    // record with width 0 at (100, 50) is tested as the 1x1 rectangle at that point.
    GdkRectangle window_rect { x, y, std::max(width, 1), std::max(height, 1) };
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkRectangle geometry;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &geometry);
        if (gdk_rectangle_intersect(&window_rect, &geometry, nullptr))
            return true;
    }
    return false;
}

} // namespace

WindowState::WindowState(std::optional<fs::path> file, std::function<bool(std::string_view)> filter)
    : m_file(std::move(file))
    , m_filter(std::move(filter))
{
}

bool WindowState::tracks(std::string_view label) const
{
    // A window is tracked only when a filter was given and it accepts the label; with no filter
    // nothing is tracked.
    return m_filter && m_filter(label);
}

// Lenient reader: text that fails strict parsing, or whose top level is no object, gives an empty
// map. A label whose value is no object is skipped, and unknown keys are ignored. A field of the
// wrong type keeps its default, so {"main":{"width":"800","x":10}} gives width 0, x 10 and visible
// true.
std::map<std::string, WindowState::Record, std::less<>> WindowState::parse(std::string_view text)
{
    std::map<std::string, Record, std::less<>> records;
    const auto document = json::parse_strict(text);
    if (!document || !document->is_object())
        return records;
    for (const auto& [label, value] : document->as_object()) {
        if (!value.is_object())
            continue;
        Record record;
        // A member given twice counts as written last, as a map would keep it.
        for (const auto& entry : value.as_object()) {
            // Plain references: a lambda cannot capture a structured binding in every compiler we build with.
            const std::string& key = entry.first;
            const json::Value& field = entry.second;
            const auto read_int = [&](int& out) {
                // An integer outside the range of int leaves the field at its earlier value.
                if (auto n = json::integer_in_range<int>(field))
                    out = *n;
            };
            const auto read_bool = [&](bool& out) {
                if (field.is_boolean())
                    out = field.as_boolean();
            };
            if (key == "width")
                read_int(record.width);
            else if (key == "height")
                read_int(record.height);
            else if (key == "x")
                read_int(record.x);
            else if (key == "y")
                read_int(record.y);
            else if (key == "prev_x")
                read_int(record.prev_x);
            else if (key == "prev_y")
                read_int(record.prev_y);
            else if (key == "maximized")
                read_bool(record.maximized);
            else if (key == "visible")
                read_bool(record.visible);
            else if (key == "decorated")
                read_bool(record.decorated);
            else if (key == "fullscreen")
                read_bool(record.fullscreen);
        }
        // If the document yields a label twice, the later record replaces the earlier one.
        records.insert_or_assign(label, record);
    }
    return records;
}

std::string WindowState::serialize(const std::map<std::string, Record, std::less<>>& records)
{
    // ordered_json keeps the fields in the order listed below, and the map hands over labels in
    // sorted order, so equal maps always serialize to identical text.
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    for (const auto& [label, record] : records) {
        document[label] = nlohmann::ordered_json {
            { "width", record.width },
            { "height", record.height },
            { "x", record.x },
            { "y", record.y },
            { "prev_x", record.prev_x },
            { "prev_y", record.prev_y },
            { "maximized", record.maximized },
            { "visible", record.visible },
            { "decorated", record.decorated },
            { "fullscreen", record.fullscreen },
        };
    }
    return document.dump(2);
}

void WindowState::restore(WebviewWindow& window)
{
    if (!tracks(window.label()))
        return;
    std::optional<Record> saved;
    {
        std::lock_guard lock(m_mutex);
        // The file is read once, under the lock. A missing or unreadable file reads as empty text
        // and so as no records, and `m_loaded` is set even then, so the read is not retried.
        if (!m_loaded && m_file) {
            m_records = parse(read_own_file(*m_file).value_or(""));
            m_loaded = true;
        }
        if (auto it = m_records.find(window.label()); it != m_records.end())
            saved = it->second;
    }
    // The record was copied out under the lock, so the GTK calls below run without holding it.
    if (!saved)
        return;
    GtkWindow* gtk = window.gtk_window();
    // A record that was never sized keeps the window's own default size.
    if (saved->width > 0 && saved->height > 0)
        gtk_window_set_default_size(gtk, saved->width, saved->height);
    // A window saved on a screen that is no longer connected is not moved, and opens wherever it
    // would otherwise open.
    if (touches_a_monitor(saved->x, saved->y, saved->width, saved->height))
        gtk_window_move(gtk, saved->x, saved->y);
    gtk_window_set_decorated(gtk, saved->decorated);
    // Unmaximizing explicitly makes a not-maximized record override a window that was created
    // maximized.
    if (saved->maximized)
        gtk_window_maximize(gtk);
    else
        gtk_window_unmaximize(gtk);
    if (saved->fullscreen)
        gtk_window_fullscreen(gtk);
}

WindowState::~WindowState() = default;

// Links one followed window's signal connections to its state; the weak pointer lets a late event
// find the window gone or closed and do nothing.
struct WindowState::Followed {
    WindowState* state;
    std::weak_ptr<WebviewWindow> window;
    std::vector<SignalConnection> signals;

    static gboolean on_change(GtkWidget*, GdkEvent*, gpointer self) noexcept
    {
        auto* followed = static_cast<Followed*>(self);
        if (auto window = followed->window.lock(); window && !window->is_closed())
            followed->state->update(*window);
        // FALSE lets the event go on to other handlers, so following never swallows it.
        return FALSE;
    }
};

void WindowState::follow(WebviewWindow& window)
{
    if (!tracks(window.label()))
        return;
    // The connections belong to this state, so none outlives it, and go when their window does.
    std::erase_if(m_followed, [](const auto& followed) {
        auto window = followed->window.lock();
        return !window || window->is_closed();
    });
    // `shared_from_this` requires that the window is already owned by a shared_ptr.
    auto followed = std::make_unique<Followed>(Followed { this, window.shared_from_this(), {} });
    GtkWindow* gtk = window.gtk_window();
    // These three events report size and place changes, maximize, fullscreen and iconify changes,
    // and the window being shown.
    for (const char* signal : { "configure-event", "window-state-event", "map-event" }) {
        followed->signals.emplace_back(
            gtk, g_signal_connect(gtk, signal, G_CALLBACK(Followed::on_change), followed.get()));
    }
    m_followed.push_back(std::move(followed));
}

void WindowState::update(WebviewWindow& window)
{
    GtkWindow* gtk = window.gtk_window();
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gtk));
    // While a window is being hidden or closed its geometry is no longer the person's choice.
    if (!gdk || !gtk_widget_get_visible(GTK_WIDGET(gtk)))
        return;
    GdkWindowState flags = gdk_window_get_state(gdk);
    if (flags & GDK_WINDOW_STATE_WITHDRAWN)
        return;
    const bool maximized = flags & GDK_WINDOW_STATE_MAXIMIZED;
    const bool fullscreen = flags & GDK_WINDOW_STATE_FULLSCREEN;

    std::lock_guard lock(m_mutex);
    // `operator[]` creates a default record for a label that has none yet.
    Record& record = m_records[window.label()];
    record.maximized = maximized;
    record.fullscreen = fullscreen;
    record.visible = gtk_widget_get_visible(GTK_WIDGET(gtk));
    record.decorated = gtk_window_get_decorated(gtk);
    // Size and place are those of the normal window, so a maximized window comes back to them when restored.
    if (!maximized && !fullscreen && !(flags & GDK_WINDOW_STATE_ICONIFIED)) {
        int width = 0;
        int height = 0;
        int x = 0;
        int y = 0;
        gtk_window_get_size(gtk, &width, &height);
        gtk_window_get_position(gtk, &x, &y);
        // The place is shifted into prev_x and prev_y before it is overwritten: a move from (100,
        // 50) to (300, 80) leaves prev at (100, 50) and x, y at (300, 80).
        record.prev_x = record.x;
        record.prev_y = record.y;
        record.width = width;
        record.height = height;
        record.x = x;
        record.y = y;
    }
}

// Without a file, save fails. With no records it succeeds without writing, so no file is created
// before a window has reported its state. The lock order is the write lock first, then `m_mutex`,
// which is held only while the snapshot is taken, so `update` never waits for the disk.
Result<void> WindowState::save()
{
    if (!m_file)
        return failure("no configuration folder");
    // The snapshot is taken under the write lock: saves then land in the order of their snapshots, and a save in
    // flight can never put an older place on disk after a newer one (the save at exit after a debounced one).
    std::lock_guard write_lock(m_write_mutex);
    std::string text;
    {
        std::lock_guard lock(m_mutex);
        if (m_records.empty())
            return {};
        text = serialize(m_records);
    }
    return write_own_file(*m_file, text);
}

} // namespace quorvane_desktop::platform
