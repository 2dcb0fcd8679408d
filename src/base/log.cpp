#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace ovelix {

namespace {
std::mutex logMutex;
}

std::string logPrefix(long long unixSeconds) {
    time_t t = static_cast<time_t>(unixSeconds);
    struct tm tm {};
    localtime_r(&t, &tm);
    return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void logLine(std::string_view message) {
    std::string line = logPrefix(static_cast<long long>(::time(nullptr)));
    line.append(message);
    if (line.empty() || line.back() != '\n') line += '\n';
    std::lock_guard lock(logMutex);
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(2, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report it
        }
        done += std::size_t(n);
    }
}

}  // namespace ovelix
