/*
 * Runs the log functions for real and compares what comes out: logPrefix is called under several
 * values of TZ, and logLine and logf write while gtest captures standard error. Expected lines are
 * matched with RE2 because the time stamp changes from run to run. The time zone and standard
 * error belong to the whole process, so whatever a test redirects or sets has to be put back
 * before it ends.
 */
#include <stdlib.h>
#include <time.h>

#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/log.h"

namespace ovelix {
namespace {

struct zoneCase {
    const char* zone;
    long long when;
    std::string prefix;
};

TEST(LogPrefix, IsLocalDateAndTimeInGoLayout) {
    std::string saved = getenv("TZ") ? getenv("TZ") : "";
    bool had = getenv("TZ") != nullptr;
    // The instant 1767225599 is the last second of 2025 in UTC, so eight hours east the day, month
    // and year must all roll over.
    for (const auto& c : {zoneCase{"UTC", 0, "1970/01/01 00:00:00 "},
                          zoneCase{"Asia/Shanghai", 0, "1970/01/01 08:00:00 "},
                          zoneCase{"UTC", 1767225599, "2025/12/31 23:59:59 "},
                          zoneCase{"Asia/Shanghai", 1767225599, "2026/01/01 07:59:59 "}}) {
        setenv("TZ", c.zone, 1);
        tzset();
        EXPECT_EQ(logPrefix(c.when), c.prefix) << c.zone << " " << c.when;
    }
    if (had) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST(LogLine, WritesPrefixMessageAndOneNewline) {
    testing::internal::CaptureStderr();
    logLine("plain");
    logLine("ends with newline\n");
    logf("formatted {} {}", 42, "text");
    std::string out = testing::internal::GetCapturedStderr();
    const char* stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
    EXPECT_TRUE(RE2::FullMatch(out, std::string("") + stamp + "plain\n" + stamp + "ends with newline\n" + stamp +
                                        "formatted 42 text\n"))
        << out;
}

TEST(LogLine, ConcurrentLinesNeverInterleave) {
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            // The letter follows from the thread number, so t = 3 writes 500 times 'd' and a
            // foreign letter reveals mixed lines.
            for (int i = 0; i < 200; ++i) logLine(fmt::format("task {} {}", t, std::string(500, char('a' + t))));
        });
    for (auto& th : threads) th.join();
    std::string out = testing::internal::GetCapturedStderr();
    std::istringstream lines(out);
    std::string line;
    int count = 0;
    RE2 shape(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d task (\d) ([a-h]{500}))");
    while (std::getline(lines, line)) {
        int t = -1;
        std::string body;
        ASSERT_TRUE(RE2::FullMatch(line, shape, &t, &body)) << line.substr(0, 80);
        EXPECT_EQ(body, std::string(500, char('a' + t)));
        ++count;
    }
    EXPECT_EQ(count, 8 * 200);
}

}  // namespace
}  // namespace ovelix
