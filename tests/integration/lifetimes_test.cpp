#include "core/page_window.h"
#include "integration/support/shell_fixture.h"
#include "platform/threads/runtime.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/webview_window.h"
#include "protocol/site.h"

#include <atomic>
#include <chrono>
#include <future>
#include <gtk/gtk.h>
#include <thread>

namespace quorvane_desktop {
namespace {

using namespace std::chrono_literals;

class Lifetimes : public testkit::ShellFixture {
protected:
    void SetUp() override
    {
        ShellFixture::SetUp();
        write("app/index.html", "<!doctype html><title>lifetimes</title>");
        start();
    }
};

// A worker holds the last handle to a page window whose native window closed meanwhile (a command's caller, a
// push to every window). Dropping it there must not run the window's teardown on the worker, where it would undo
// signal connections while GTK disposes the same objects: the window goes when the main loop next runs.
TEST_F(Lifetimes, AWindowWhoseLastHandleDropsOnAWorkerDiesOnTheMainThread)
{
    // Something the window keeps until it dies, which notes the thread it died on.
    struct Probe {
        explicit Probe(std::promise<std::thread::id>& promise)
            : died_on(promise)
        {
        }
        Probe(const Probe&) = delete;
        ~Probe() { died_on.set_value(std::this_thread::get_id()); }
        std::promise<std::thread::id>& died_on;
    };
    const auto main_thread = std::this_thread::get_id();
    for (int round = 0; round < 3; ++round) {
        std::promise<std::thread::id> died_on;
        auto died = died_on.get_future();
        Result<std::shared_ptr<platform::WebviewWindow>> built = failure(std::string());
        {
            auto probe = std::make_shared<Probe>(died_on);
            platform::WebviewWindowBuilder builder("second", protocol::start_url("index.html"));
            builder.on_download([probe](platform::DownloadRequest) {});
            probe.reset();
            built = app->open_window(builder);
        }
        ASSERT_TRUE(built);
        ASSERT_TRUE(testkit::wait_for_load((*built)->web_view()));
        std::weak_ptr<platform::WebviewWindow> watched = *built;

        std::promise<void> closed;
        std::promise<void> dropped;
        std::thread worker([held = std::move(*built), closed = closed.get_future(), &dropped]() mutable {
            closed.wait();
            held.reset();
            dropped.set_value();
        });
        gtk_widget_destroy(GTK_WIDGET(watched.lock()->gtk_window()));
        EXPECT_EQ(app->window("second"), nullptr);
        closed.set_value();
        dropped.get_future().wait();
        worker.join();
        EXPECT_TRUE(watched.expired());
        // Nothing of it died before the loop ran again, and then on the main thread.
        EXPECT_EQ(died.wait_for(0s), std::future_status::timeout);
        ASSERT_TRUE(testkit::wait_until([&] { return died.wait_for(0s) == std::future_status::ready; }, 5s));
        EXPECT_EQ(died.get(), main_thread);
        EXPECT_EQ(js("return document.title;"), "lifetimes");
    }
}

// The application goes while a blocking job waits for a dialog that the main loop has not shown yet and never
// will. The stop answers the job (as if the person cancelled), so the join at teardown does not hang.
TEST_F(Lifetimes, TeardownAnswersADialogJobThatWasNeverShown)
{
    std::atomic<bool> asking = false;
    std::promise<platform::dialogs::ChosenPaths> answer;
    auto answered = answer.get_future();
    app->runtime().spawn_blocking([&] {
        asking = true;
        answer.set_value(platform::dialogs::FileDialog().title("Never shown").pick_files());
    });
    while (!asking)
        std::this_thread::yield();
    // No loop iteration between here and the teardown: the job's request to show the dialog is still queued.
    // Nothing but the stop can answer the job (no dialog is ever shown and no person answers), so a teardown
    // that joined the job without stopping it would never return; the job is answered as the teardown ends.
    app.reset();
    ASSERT_EQ(answered.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(answered.get(), std::nullopt);
    // The queued request finds its job answered and opens nothing.
    testkit::wait_until([] { return !g_main_context_pending(nullptr); }, 5s);
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next)
        EXPECT_FALSE(GTK_IS_FILE_CHOOSER(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)));
    g_list_free(toplevels);
}

} // namespace
} // namespace quorvane_desktop
