// What the executable maps at start: the controller and the one-request
// processes (rpc, api) must not carry the download client's libraries, which
// a process opens only when it fetches.
#include <string>

#include <gtest/gtest.h>

#include "system/command.h"

namespace ovelix::test {
namespace {

TEST(Load, TheExecutableMapsNoHTTPOrTLSLibraryAtStart) {
    auto listed = system::command("", "ldd", {OVELIX_EXECUTABLE});
    ASSERT_TRUE(listed) << listed.error().text();
    for (const char* library : {"libcurl", "libssl", "libcrypto", "libgnutls", "libnghttp2", "libssh2", "libldap"})
        EXPECT_EQ(listed->find(library), std::string::npos) << library << " in\n" << *listed;
}

}  // namespace
}  // namespace ovelix::test
