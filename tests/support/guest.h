// Tests of the tunnel lane: programs that run inside the test guest
// (testbed/vm/run), which has the PPP, L2TP and ESP this machine's kernel
// lacks, with real tunnel peers started by testbed/vm/peers.
//
//   TEST(tunnels, PptpCarriesPing) {
//       OVELIX_REQUIRE_GUEST();
//       ovelix::test::guestNamespaces ns{"cli", "srv"};     // stopped and deleted at scope end
//       auto r = ovelix::test::peers("link cli 198.51.100.2/24 srv 198.51.100.1/24");
//       ASSERT_EQ(r.status, 0) << r.err;
//       ovelix::test::guestShell("ip netns exec cli ping -c 1 198.51.100.1");
//   }
//
// A group of such tests is one test program under tests/vm/guest/<group>/;
// the build registers it as the CTest test vm.<group> (label "vm"), which
// boots one guest and runs the whole program in it, from the same build tree.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace ovelix::test {

// Whether this process runs inside the test guest (its kernel command line
// says so). The lane's tests change the machine they run on (network
// namespaces, /etc/ppp, daemons), so they run nowhere else.
bool inTestGuest();

// `sh -c script` in the current namespaces, under a time limit.
shellResult guestShell(std::string_view script, std::chrono::milliseconds limit = std::chrono::seconds(120));

// testbed/vm/peers with the given (shell) arguments.
shellResult peers(std::string_view arguments, std::chrono::milliseconds limit = std::chrono::seconds(120));

// Network namespaces a test makes; their processes are ended and the
// namespaces deleted when this goes out of scope.
class guestNamespaces {
public:
    guestNamespaces(std::initializer_list<std::string> names) : names_(names) {}
    ~guestNamespaces();
    guestNamespaces(const guestNamespaces&) = delete;
    guestNamespaces& operator=(const guestNamespaces&) = delete;

private:
    std::vector<std::string> names_;
};

// The packet count of the busiest ESP state (`ip -s xfrm state`) in a
// namespace; -1 when there is none.
long espPackets(std::string_view netns);

}  // namespace ovelix::test

#define OVELIX_REQUIRE_GUEST()                                                                        \
    do {                                                                                              \
        if (!::ovelix::test::inTestGuest())                                                           \
            GTEST_SKIP() << "runs only inside the test guest (testbed/vm/run); it changes the machine"; \
    } while (false)
