// Entry point of every test executable.
#include <gtest/gtest.h>

#include "testing/harness.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    tamber_test_set_deadlock_report([](const char* message) { ADD_FAILURE() << message; });
    return RUN_ALL_TESTS();
}
