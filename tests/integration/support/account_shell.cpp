#include "integration/support/account_shell.h"

#include <unistd.h>

namespace quorvane_desktop::testkit {

void AccountShellFixture::SetUp()
{
    ShellFixture::SetUp();
    shell_clock = &clock;
}

void AccountShellFixture::TearDown()
{
    if (account) {
        account->shut_down();
        off_main([this] { account::delete_stored_token(*account); });
    }
    ShellFixture::TearDown();
}

void AccountShellFixture::start_shell(const std::string& page)
{
    write("app/index.html", page);
    start();
    account = &app->state<account::Account>();
    auto settings = account->settings();
    settings.site = website.base();
    // Suite name plus process id keeps the credential entries of separate test processes apart.
    settings.service = std::string("com.quorvane.test.")
        + ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "." + std::to_string(::getpid());
    account->configure(std::move(settings));
    off_main([this] { account::delete_stored_token(*account); });
}

} // namespace quorvane_desktop::testkit
