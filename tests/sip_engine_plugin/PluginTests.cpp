// The plugin's entry: the tests built into it, run as a test program runs
// its own, for the host that has loaded it.
#include <gtest/gtest.h>

#include <csignal>

extern "C" __attribute__((visibility("default"))) int pellix_plugin_tests_main(int argc, char** argv) {
    // Peers that go away mid-write must give an error, not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
