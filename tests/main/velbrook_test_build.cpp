// The shell as the tests build it: the feed and packages are served by a loopback server whose throw-away certificate
// the test names, and an installation can be cut off at a named step as a power cut would.
#include "main/run_shell.h"
#include "support/update_seams.h"

int main(int argc, char** argv)
{
    quorvane_desktop::run_shell(argc, argv, quorvane_desktop::testkit::update_seams_from_environment());
}
