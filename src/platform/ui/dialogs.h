#pragma once

#include "platform/threads/main_thread.h"
#include "platform/threads/stop.h"

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace quorvane_desktop::platform {

class WebviewWindow;

namespace dialogs {

// Runs start on the main thread and waits, on the calling thread, for the value it hands to its completion, which
// it may call later from the main loop (when the person answered). For a thread that may wait, such as a
// blocking-pool job; never the main thread, which would wait for itself. A completion that is dropped uncalled
// gives T's default, and so does a stop of the waiting thread's stop token: the loop may have ended before start
// ran, and then nothing else would answer.
template <class T> T wait_for_main(std::function<void(std::function<void(T)>)> start);

// Closes every dialog still open, each answering as if the person had cancelled. For the end of the application,
// so that nobody waits for an answer the main loop would never give. Main thread.
void close_all();

enum class FilePick {
    one_file,
    several_files,
    save_path,
    folder,
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions; // without leading dots
};

using ChosenPaths = std::optional<std::vector<std::string>>;

// A message of the information kind with no parent window: one OK button, or an accept and a decline button.
struct Message {
    std::string title;
    std::string text;
    // Both set: the two buttons, accept last; neither: the toolkit's OK button.
    std::optional<std::string> accept_label;
    std::optional<std::string> decline_label;
};

// Shows the message and calls done once on the main thread: true when the accept button was chosen, false for the
// other button, a closed window or close_all(). Returns at once. Main thread.
void show_message(const Message& message, std::function<void(bool)> done);

// A native file dialog: the desktop portal's where one runs, GTK's own otherwise. Setters chain; show() and the
// pick calls may be used any number of times.
class FileDialog {
public:
    FileDialog& parent(std::shared_ptr<WebviewWindow> window);
    FileDialog& filter(FileFilter filter);
    FileDialog& title(std::string title);
    FileDialog& starting_folder(std::string folder);
    FileDialog& suggested_name(std::string name);

    const std::vector<FileFilter>& filters() const { return m_filters; }
    const std::optional<std::string>& title() const { return m_title; }
    const std::optional<std::string>& starting_folder() const { return m_starting_folder; }
    const std::optional<std::string>& suggested_name() const { return m_suggested_name; }

    // Shows the dialog, modal to its parent, and calls done on the main thread with the local paths chosen, or none
    // when the person cancelled or the parent window went away. Answers that are no local path are dropped. Returns
    // at once: the main loop goes on while the dialog is open. Main thread.
    void show(FilePick pick, std::function<void(ChosenPaths)> done) const;

    // The same, waiting for the answer; from a thread that may wait (never the main thread).
    ChosenPaths pick(FilePick pick) const;
    std::optional<std::string> pick_file() const;
    std::optional<std::vector<std::string>> pick_files() const;
    std::optional<std::string> pick_save_path() const;
    std::optional<std::string> pick_folder() const;

private:
    std::weak_ptr<WebviewWindow> m_parent;
    bool m_has_parent = false;
    std::vector<FileFilter> m_filters;
    std::optional<std::string> m_title;
    std::optional<std::string> m_starting_folder;
    std::optional<std::string> m_suggested_name;
};

template <class T> T wait_for_main(std::function<void(std::function<void(T)>)> start)
{
    // The promise is kept by a holder that answers with T's default if the completion is dropped uncalled, so the
    // waiting thread is never left behind. Whoever answers first (the completion, the holder's end or the stop)
    // answers alone.
    struct Holder {
        std::promise<T> promise;
        std::atomic<bool> done = false;
        void answer(T value)
        {
            if (!done.exchange(true))
                promise.set_value(std::move(value));
        }
        ~Holder() { answer(T {}); }
    };
    auto holder = std::make_shared<Holder>();
    std::future<T> answer = holder->promise.get_future();
    const std::stop_callback on_stop(this_thread_stop_token(), [weak = std::weak_ptr<Holder>(holder)] {
        if (auto strong = weak.lock())
            strong->answer(T {});
    });
    // A stop that came first leaves the dialog unasked.
    if (holder->done)
        return answer.get();
    post_to_main([start = std::move(start), holder]() mutable {
        if (holder->done)
            return;
        start([holder](T value) { holder->answer(std::move(value)); });
    });
    holder.reset();
    return answer.get();
}

} // namespace dialogs
} // namespace quorvane_desktop::platform
