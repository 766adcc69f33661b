#include "platform/base/shared_library.h"

#include <cstring>
#include <gtest/gtest.h>

using quorvane_desktop::platform::SharedLibrary;

namespace {

// The first name that loads is the one used, and a bound function is the library's own.
TEST(SharedLibrary, LoadsTheFirstNameThatLoadsAndBindsItsFunctions)
{
    const SharedLibrary library("the test could not start", "libc", { "libqv-no-such-library.so.0", "libc.so.6" });
    decltype(&std::strlen) length = nullptr;
    bind(library, length, "strlen");
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(length("quorvane"), 8u);
}

// Neither failure can be carried on from: the process ends, saying what could not be done and why.
TEST(SharedLibraryDeathTest, AMissingLibraryOrSymbolEndsTheProcessWithItsPurpose)
{
    EXPECT_EXIT(SharedLibrary("the widget could not be initialized", "libwidget", { "libqv-no-such-library.so.0" }),
        testing::ExitedWithCode(1), "^the widget could not be initialized: libwidget cannot be loaded\n$");
    EXPECT_EXIT(
        {
            const SharedLibrary library("the widget could not be initialized", "libc", { "libc.so.6" });
            library.find("qv_no_such_symbol");
        },
        testing::ExitedWithCode(1), "^the widget could not be initialized: libc lacks qv_no_such_symbol\n$");
}

} // namespace
