// The main of every test program: the tests run in a home folder of their own.
#include <gmock/gmock.h>

#include "platform/testing/isolated_home.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    const ombrix::testing::IsolatedHome home;
    return RUN_ALL_TESTS();
}
