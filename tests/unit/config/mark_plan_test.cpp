/*
 * Pins the numbers that the mark plan hands out, so that a changed formula or constant shows up as
 * a failed comparison. Most tests give slot numbers to the plan's functions and compare the
 * results with literal values at slots 0, 1, 255 and 511, which exposes a wrong base, step or bit
 * width. One test walks all the slots and checks that the class masks tell the marks apart. The
 * others cover the fixed constants, the conntrack statement, and the conversions from local ports
 * and names to slots.
 */
#include <gtest/gtest.h>

#include "config/mark_plan.h"

namespace ovelix::config {
namespace {

// Rows are filled by position and neighbouring fields share a type, so two swapped columns still
// compile and only show as failed comparisons. Field order and row order must change together.
struct slotCase {
    int slot;
    std::uint32_t mark, pppAccessMark, forwardMark, nestedL2TPMark, nestedPPTPMark;
    std::uint32_t accessFlowMark, forwardFlowMark;
    int port, dnsPort, dnsPort6, forwardBackendPort;
};

// Slot 511 needs nine bits and shows where they sit: 0x1ff shifted left by 8 gives 0x5361ffff for
// pppAccessMark, and shifted by 12 gives 0xa51ff000 for accessFlowMark. Slot 255 fills only eight
// bits, so it would miss a field that is one bit too narrow.
const slotCase slotCases[] = {
    {0, 0x53420000, 0x536000ff, 0x535000ff, 0x538000ff, 0x538800ff, 0xa5000000, 0xa5800000, 41000, 42000, 42001, 43500},
    {1, 0x53420001, 0x536001ff, 0x535001ff, 0x538001ff, 0x538801ff, 0xa5001000, 0xa5801000, 41001, 42002, 42003, 43501},
    {255, 0x534200ff, 0x5360ffff, 0x5350ffff, 0x5380ffff, 0x5388ffff, 0xa50ff000, 0xa58ff000, 41255, 42510, 42511, 43755},
    {511, 0x534201ff, 0x5361ffff, 0x5351ffff, 0x5381ffff, 0x5389ffff, 0xa51ff000, 0xa59ff000, 41511, 43022, 43023, 44011},
};

TEST(MarkPlan, MarksOfASlot) {
    for (const auto& c : slotCases) {
        SCOPED_TRACE(c.slot);
        EXPECT_EQ(mark(c.slot), c.mark);
        EXPECT_EQ(pppAccessMark(c.slot), c.pppAccessMark);
        EXPECT_EQ(forwardMark(c.slot), c.forwardMark);
        EXPECT_EQ(nestedL2TPMark(c.slot), c.nestedL2TPMark);
        EXPECT_EQ(nestedPPTPMark(c.slot), c.nestedPPTPMark);
        EXPECT_EQ(accessFlowMark(c.slot), c.accessFlowMark);
        EXPECT_EQ(forwardFlowMark(c.slot), c.forwardFlowMark);
    }
}

TEST(MarkPlan, PortsOfASlot) {
    for (const auto& c : slotCases) {
        SCOPED_TRACE(c.slot);
        EXPECT_EQ(port(c.slot), c.port);
        // A slot takes two adjacent DNS ports, so these numbers advance by 2: slot 255 gives 42000
        // + 510 = 42510 and then 42511. The other ports advance by 1.
        EXPECT_EQ(dnsPort(c.slot), c.dnsPort);
        EXPECT_EQ(dnsPort6(c.slot), c.dnsPort6);
        EXPECT_EQ(forwardBackendPort(c.slot), c.forwardBackendPort);
    }
}

// Every number is a base plus the slot, with bases far enough apart that the ranges never meet.
// The closest pair is L2TP, ending at 14000 + 511 = 14511, and PPTP, starting at 14600.
TEST(MarkPlan, TablesAndPreferencesOfASlot) {
    struct {
        int slot;
        int markPref, markTab, pppPref, pppTab, fwdPref, fwdTab, l2tpPref, l2tpTab, pptpPref, pptpTab;
    } cases[] = {
        {0, 10100, 46000, 11500, 47000, 12500, 48000, 14000, 49000, 14600, 50000},
        {1, 10101, 46001, 11501, 47001, 12501, 48001, 14001, 49001, 14601, 50001},
        {255, 10355, 46255, 11755, 47255, 12755, 48255, 14255, 49255, 14855, 50255},
        {511, 10611, 46511, 12011, 47511, 13011, 48511, 14511, 49511, 15111, 50511},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slot);
        EXPECT_EQ(markPreference(c.slot), c.markPref);
        EXPECT_EQ(markTable(c.slot), c.markTab);
        EXPECT_EQ(pppAccessPreference(c.slot), c.pppPref);
        EXPECT_EQ(pppAccessTable(c.slot), c.pppTab);
        EXPECT_EQ(forwardPreference(c.slot), c.fwdPref);
        EXPECT_EQ(forwardTable(c.slot), c.fwdTab);
        EXPECT_EQ(nestedL2TPPreference(c.slot), c.l2tpPref);
        EXPECT_EQ(nestedL2TPTable(c.slot), c.l2tpTab);
        EXPECT_EQ(nestedPPTPPreference(c.slot), c.pptpPref);
        EXPECT_EQ(nestedPPTPTable(c.slot), c.pptpTab);
    }
}

TEST(MarkPlan, EveryMarkOfASlotPassesOnlyItsOwnClassTest) {
    for (int slot = 0; slot < slotCount; ++slot) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(mark(slot) & markClassMask, markClass);
        EXPECT_EQ(pppAccessMark(slot) & pppAccessClassMask, pppAccessClass);
        EXPECT_NE(pppAccessMark(slot) & markClassMask, markClass);
        EXPECT_NE(forwardMark(slot) & pppAccessClassMask, pppAccessClass);
        EXPECT_NE(mark(slot) & pppAccessClassMask, pppAccessClass);
        EXPECT_EQ(nestedPPTPMark(slot) & nestedPPTPClassMask, nestedPPTPClass);
        EXPECT_NE(nestedL2TPMark(slot) & nestedPPTPClassMask, nestedPPTPClass);
        EXPECT_EQ(accessFlowMark(slot) & flowClassMask, accessFlowClass);
        EXPECT_EQ(forwardFlowMark(slot) & flowClassMask, forwardFlowClass);
        // trackFlow ORs the flow mark onto the kept low bits of the connection mark. A flow mark
        // with any of those bits set would change what the statement is meant to preserve.
        EXPECT_EQ(accessFlowMark(slot) & flowKeepMask, 0u);
        EXPECT_EQ(accessFlowMark(slot) & flowSlotMask, accessFlowMark(slot));
    }
    // Fixed marks stay out of every slot class.
    for (std::uint32_t m : {probeMark, directMark, coreMark}) {
        EXPECT_NE(m & markClassMask, markClass);
        EXPECT_NE(m & pppAccessClassMask, pppAccessClass);
        EXPECT_NE(m & nestedPPTPClassMask, nestedPPTPClass);
        EXPECT_NE(m & wirelessClassMask, wirelessMarkClass);
    }
}

TEST(MarkPlan, TrackFlowSetsTheSlotMarkAndKeepsTheLowBits) {
    struct {
        std::uint32_t slotMark;
        const char* statement;
    } cases[] = {
        {accessFlowMark(0), "ct mark set (ct mark & 0x00000fff) | 0xa5000000"},
        {accessFlowMark(511), "ct mark set (ct mark & 0x00000fff) | 0xa51ff000"},
        {forwardFlowMark(3), "ct mark set (ct mark & 0x00000fff) | 0xa5803000"},
    };
    for (const auto& c : cases) EXPECT_EQ(trackFlow(c.slotMark), c.statement);
}

TEST(MarkPlan, FixedNumbers) {
    EXPECT_EQ(probeMark, 0x537000ffu);
    EXPECT_EQ(probePreference, 11199);
    EXPECT_EQ(probeTable, 45998);
    EXPECT_EQ(pppProbePreference, 11200);
    EXPECT_EQ(pppProbeTable, 45999);
    EXPECT_EQ(directMark, 0x7e000000u);
    EXPECT_EQ(coreMark, 0xffu);
    EXPECT_EQ(classifiedLabel, 126);
    EXPECT_EQ(protectedLabel, 127);
    EXPECT_EQ(blackholeMetric, 32760);
    EXPECT_EQ(pppDeviceMetric, 10);
    // Both local port blocks hold one port per slot and touch without overlapping: 31701 to 32212,
    // then 32213 to 32724.
    EXPECT_EQ(l2tpPortLast - l2tpPortFirst + 1, slotCount);
    EXPECT_EQ(ipsecPortFirst, l2tpPortLast + 1);
    EXPECT_EQ(ipsecPortLast - ipsecPortFirst + 1, slotCount);
}

// The id is 0x53000000 plus the port: 1392508928 + 32213 = 1392541141.
TEST(MarkPlan, IpsecReqIDCarriesTheLocalPort) {
    struct {
        int port;
        std::uint32_t reqid;
    } cases[] = {{32213, 1392541141u}, {32214, 1392541142u}, {32724, 1392541652u}};
    for (const auto& c : cases) EXPECT_EQ(ipsecReqID(c.port), c.reqid) << c.port;
}

// The result is -1 for a port outside the L2TP block, including 32213, the first port of the IPsec
// block.
TEST(MarkPlan, NestedL2TPSlotComesFromPlainLocalPortsOnly) {
    struct {
        std::int64_t localPort;
        int slot;
    } cases[] = {{31701, 0}, {31702, 1}, {31956, 255}, {32212, 511}, {32213, -1}, {31700, -1}, {0, -1}};
    for (const auto& c : cases) EXPECT_EQ(nestedL2TPSlot(c.localPort), c.slot) << c.localPort;
}

TEST(MarkPlan, NestedPPTPSlotStartsAtTheNameHashAndWraps) {
    // FNV-1a of "home" is 0xd2c8c28e; & 511 = 142.
    EXPECT_EQ(nestedPPTPSlot("home", 0), 142);
    EXPECT_EQ(nestedPPTPSlot("home", 1), 143);
    EXPECT_EQ(nestedPPTPSlot("home", 369), 511);
    // The second argument counts steps from the hashed start: 142 + 370 = 512 wraps to 0. After
    // 511 steps the result is 141, just before the start, so counts 0 to 511 reach each slot once.
    EXPECT_EQ(nestedPPTPSlot("home", 370), 0);
    EXPECT_EQ(nestedPPTPSlot("home", 511), 141);
}

}  // namespace
}  // namespace ovelix::config
