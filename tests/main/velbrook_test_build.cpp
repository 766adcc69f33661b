// The shell as the tests build it: the feed and packages are served by a loopback server whose throw-away certificate
// the test names, an installation can be cut off at a named step as a power cut would, and a control relay gives up
// after three seconds instead of two minutes, so that an end-to-end case sees the real executable's limit run out;
// a credential-store call waits ten minutes instead of ten seconds, so that a case can tell a wait cut short from
// one that ran out.
#include "main/run_shell.h"
#include "support/update_seams.h"

#include <chrono>

int main(int argc, char** argv)
{
    quorvane_desktop::run_shell(argc, argv,
        quorvane_desktop::ShellSeams {
            .updater = quorvane_desktop::testkit::update_seams_from_environment(),
            .relay_limit = std::chrono::seconds(3),
            .credential_store_limit = std::chrono::minutes(10),
        });
}
