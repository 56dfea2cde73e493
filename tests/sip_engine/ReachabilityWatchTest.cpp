// The route watcher that cannot subscribe to the kernel's announcements is
// reported, and the manager carries on with the verdict it read at once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "PellixLog/PellixLog.h"
#include "support/RefuseSyscall.h"
#include "PellixSipCallManager/SipEngineManager.h"
#include "platform/Log.h"

namespace pellix {
namespace {

// From here on this process cannot open netlink sockets (EAFNOSUPPORT), as
// on a kernel without them.
bool refuseNetlinkSockets() {
    return test::refuseSyscall(SYS_socket, 0, AF_NETLINK, test::ArgMatch::kEquals, EAFNOSUPPORT);
}

// The child exits with 1 when the line is missing, 2 when netlink could not
// be taken away from it.
TEST(ReachabilityWatch, AWatcherThatCannotSubscribeIsLogged) {
    // The child starts afresh rather than as a fork of a process whose
    // threads (earlier tests', the sanitizers') may hold locks it needs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            PellixLog::enableLog();
            SipEngineManager::setReachabilityHostName("localhost");
            std::vector<std::string> lines;
            platform::Log::setSink([&](std::string_view l) { lines.emplace_back(l); });
            if (!refuseNetlinkSockets()) std::_Exit(2);
            SipEngineManager::sharedInstance()->configureProxyReachability();
            platform::Log::setSink(nullptr);
            const bool logged = std::count(lines.begin(), lines.end(),
                                           "[PellixSDK Debug]: Cannot register reachability cb") == 1;
            std::_Exit(logged ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pellix
