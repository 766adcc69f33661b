/*
 * Checks that file dialogs answer their callers with nothing chosen once they can no longer be
 * used. A blocking pick hears this when its parent window is destroyed, a dialog asked for a
 * destroyed parent answers on the spot, and close_all answers each open dialog. The fixture starts
 * the shell on a plain page, and open_dialogs counts visible GTK file choosers, which the tests
 * poll so that they act only once a dialog is really up.
 */
#include "integration/support/shell_fixture.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/webview_window.h"

#include <atomic>
#include <gtk/gtk.h>
#include <thread>

namespace quorvane_desktop {
namespace {

using platform::dialogs::ChosenPaths;
using platform::dialogs::FileDialog;
using platform::dialogs::FilePick;

class DialogLife : public testkit::ShellFixture {
protected:
    void SetUp() override
    {
        ShellFixture::SetUp();
        write("app/index.html", "<!doctype html><title>dialogs</title>");
        start();
    }

    // Dialogs that are open in this process, seen as GTK sees them.
    static int open_dialogs()
    {
        int count = 0;
        // The list is new, but its windows carry no extra reference, so only the list itself is
        // freed below.
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item; item = item->next) {
            if (GTK_IS_FILE_CHOOSER(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
                ++count;
        }
        g_list_free(toplevels);
        return count;
    }
};

TEST_F(DialogLife, AWaitingJobHearsNothingChosenWhenItsWindowGoes)
{
    auto main = app->window("main");
    ASSERT_TRUE(main);
    std::atomic<bool> answered = false;
    ChosenPaths chosen = std::vector<std::string> { "unset" };
    // pick blocks until it is answered, so it runs on its own thread while this thread polls and
    // destroys the window.
    std::thread job([&] {
        chosen = FileDialog().parent(main).title("Open").pick(FilePick::one_file);
        answered = true;
    });
    // Waiting for the visible dialog makes the destroy hit a dialog that is already open, not one
    // still being asked for.
    ASSERT_TRUE(testkit::wait_until([] { return open_dialogs() == 1; }));
    gtk_widget_destroy(GTK_WIDGET(main->gtk_window()));
    EXPECT_TRUE(testkit::wait_until([&] { return answered.load(); }));
    job.join();
    EXPECT_EQ(chosen, std::nullopt);
    EXPECT_EQ(open_dialogs(), 0);

    // A dialog asked for a window that is gone answers at once.
    std::optional<ChosenPaths> late;
    // main still holds a handle, but its GTK window is gone, and the callback has already run when
    // show returns.
    FileDialog().parent(main).show(FilePick::save_path, [&](ChosenPaths paths) { late = std::move(paths); });
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(*late, std::nullopt);
}

TEST_F(DialogLife, ClosingAllAnswersEveryOpenDialog)
{
    int answers = 0;
    for (auto pick : { FilePick::one_file, FilePick::folder }) {
        FileDialog().title("Pick").show(pick, [&](ChosenPaths paths) {
            EXPECT_EQ(paths, std::nullopt);
            ++answers;
        });
    }
    ASSERT_TRUE(testkit::wait_until([] { return open_dialogs() == 2; }));
    platform::dialogs::close_all();
    // Both callbacks ran within close_all itself; the widgets may go a little later, hence the
    // wait.
    EXPECT_EQ(answers, 2);
    EXPECT_TRUE(testkit::wait_until([] { return open_dialogs() == 0; }));
}

} // namespace
} // namespace quorvane_desktop
