#include <gtest/gtest.h>

#include "QvCore/QvApplication.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Death tests fork; "threadsafe" re-executes the binary so the child starts clean.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The one application object a process may have; every test runs inside it.
    QvApplication app;
    return RUN_ALL_TESTS();
}
