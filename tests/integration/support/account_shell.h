#pragma once

#include "account/account.h"
#include "integration/support/shell_fixture.h"
#include "support/manual_clock.h"
#include "support/stand_in_server.h"

#include <future>
#include <string>

namespace quorvane_desktop::testkit {

// The shell on a page of the test's own, with its account pointed at a stand-in website and a credential entry of
// the test's own before any command runs. The application's clock (which the sign-in poller sleeps on) moves only
// when the test moves it, so a poll interval passes when the test says so, never by waiting.
class AccountShellFixture : public ShellFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes page as the main window's, starts the shell and points its account at the website.
    void start_shell(const std::string& page);
    // Runs work on a thread of its own and gives its result: the credential store is not to be used from the main
    // thread, whose loop its calls would wait on.
    template <class F> auto off_main(F work) { return std::async(std::launch::async, std::move(work)).get(); }
    // Moves the clock on by step once the poller sleeps; false when none slept.
    bool poller_wakes_after(ManualClock::duration step) { return clock.advance_when_asleep(step); }

    StandInServer website;
    ManualClock clock;
    account::Account* account = nullptr;
};

} // namespace quorvane_desktop::testkit
