// The Windows test programs are built with -municode like the launcher, so their entry point is
// wmain; GoogleTest takes the wide arguments directly.
#include <gtest/gtest.h>

int wmain(int argc, wchar_t** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
