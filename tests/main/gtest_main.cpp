#include <gtest/gtest.h>

// ctest runs a whole suite in one process: a run in which every selected case skipped reports itself as skipped
// (ctest's SKIP_RETURN_CODE) rather than as passed, as it would if each case had a process of its own.
int main(int argc, char** argv)
{
    constexpr int all_skipped = 77;
    ::testing::InitGoogleTest(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    const auto& unit = *::testing::UnitTest::GetInstance();
    if (failed == 0 && unit.successful_test_count() == 0 && unit.skipped_test_count() > 0)
        return all_skipped;
    return failed;
}
