// The LAN client list from neighbour entries as `ip -j neigh` gives them and
// the names of the DHCP lease file.
#include <gtest/gtest.h>

#include "store/clients.h"

namespace ovelix::store {
namespace {

std::string encoded(const std::vector<client>& c) { return json::marshal(c); }

TEST(LanClients, KeepsUnicastNeighboursWithSixByteAddressesSortedIPv4First) {
    const std::string neighbours = R"([
        {"dst":"2001:db8::5","lladdr":"02:00:00:00:00:01","state":["REACHABLE"]},
        {"dst":"192.0.2.20","lladdr":"02:00:00:00:00:03","state":["STALE","PROBE"]},
        {"dst":"192.0.2.9","state":["FAILED"]},
        {"dst":"224.0.0.5","lladdr":"01:00:5e:00:00:05","state":["PERMANENT"]},
        {"dst":"ff02::1","lladdr":"33:33:00:00:00:01","state":["NOARP"]},
        {"dst":"::ffff:239.1.2.3","lladdr":"02:00:00:00:00:09"},
        {"dst":"192.0.2.7","lladdr":"00:11:22:33:44:55:66:77","state":["REACHABLE"]},
        {"dst":"192.0.2.8","lladdr":"not-a-mac"},
        {"dst":"router.lan","lladdr":"02:00:00:00:00:04"},
        {"dst":"192.0.2.6","lladdr":"02:00:00:00:00:02","state":["PERMANENT"]},
        {"dst":"fe80::1%br-lan","lladdr":"02-00-00-00-00-0A","state":[]},
        {"dst":"2001:DB8:0:0::5","lladdr":"0200.0000.000b"},
        {"dst":"192.0.2.5","lladdr":"02:00:00:00:00:01","state":["STALE"],"router":null}
    ])";
    auto names = leaseNames("1700000000 02:00:00:00:00:01 192.0.2.5 laptop 01:02\n"
                            "1700000000 02:00:00:00:00:02 192.0.2.6 * *\n"
                            "1700000000 02:00:00:00:00:03 192.0.2.20 first\n"
                            "1700000000 02:00:00:00:00:03 192.0.2.21 second\n");
    auto clients = lanClients(neighbours, names);
    ASSERT_TRUE(clients) << clients.error().text();
    EXPECT_EQ(encoded(*clients),
              R"([{"address":"192.0.2.5","mac":"02:00:00:00:00:01","name":"laptop","state":"STALE"},)"
              R"({"address":"192.0.2.6","mac":"02:00:00:00:00:02","state":"PERMANENT"},)"
              R"({"address":"192.0.2.20","mac":"02:00:00:00:00:03","name":"second","state":"STALE, PROBE"},)"
              R"({"address":"2001:db8::5","mac":"02:00:00:00:00:01","name":"laptop","state":"REACHABLE"},)"
              R"({"address":"2001:db8::5","mac":"02:00:00:00:00:0b"},)"
              R"({"address":"fe80::1%br-lan","mac":"02:00:00:00:00:0a"}])");
}

TEST(LanClients, LeaseNamesAreKeyedByTheLowerCasedAddressTextAndSkipShortLinesAndStars) {
    auto names = leaseNames("1 AA:BB:CC:DD:EE:FF 192.0.2.5 Upper\n"
                            "1 aa:bb:cc:dd:ee:01 192.0.2.6\n"
                            "1\taa:bb:cc:dd:ee:02   192.0.2.7\tTabbed id\r\n"
                            "garbage\n\n"
                            "1 aa:bb:cc:dd:ee:03 192.0.2.8 *\n");
    EXPECT_EQ(names, (std::map<std::string, std::string>{{"aa:bb:cc:dd:ee:ff", "Upper"},
                                                         {"aa:bb:cc:dd:ee:02", "Tabbed"}}));
}

TEST(LanClients, NoNeighboursIsAnEmptyListAndUndecodableOutputIsTheReadersError) {
    auto none = lanClients("[]\n", {});
    ASSERT_TRUE(none);
    EXPECT_EQ(encoded(*none), "[]");
    auto broken = lanClients("[{\"dst\":", {});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().text(), "unexpected end of JSON input");
    auto mistyped = lanClients(R"([{"dst":"192.0.2.5","state":"STALE"}])", {});
    ASSERT_FALSE(mistyped);
    EXPECT_NE(mistyped.error().text().find("cannot unmarshal string"), std::string::npos) << mistyped.error().text();
}

}  // namespace
}  // namespace ovelix::store
