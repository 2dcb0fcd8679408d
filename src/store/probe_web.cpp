// The probe's requests: curl against each test site in turn.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/process.h"
#include "base/unicode.h"
#include "core/files.h"
#include "store/probe.h"
#include "system/temp_dir.h"
#include "system/whole_file.h"

namespace ovelix::store {

namespace {

std::optional<int> wholeNumber(std::string_view s) {
    int n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return n;
}

// A number as Go's strconv.ParseFloat takes curl's "%{time_total}".
std::optional<double> decimal(std::string_view s) {
    double d = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
    return d;
}

bool goodStatus(std::string_view code) {
    auto n = wholeNumber(code);
    return n && *n >= 200 && *n <= 399;
}

// How a run of curl ended, as one error (none for a clean exit).
std::optional<Error> runError(const Result<proc::runOutcome>& run) {
    if (!run) return run.error();
    return proc::exitError(run->waitStatus);
}

}  // namespace

int probeExit(const std::optional<Error>& runError) {
    if (!runError) return 0;
    if (runError->kind() == ErrorKind::exitStatus) return runError->code();
    return -1;
}

std::string readProbeFile(const std::string& path, std::size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return "";
    auto data = system::readAtMost(fd, limit);
    ::close(fd);
    return data ? *data : "";
}

std::string curlProxyUserConfig(const config::forwardUser& user) {
    std::string value = user.Username + ":" + user.Password;
    std::string out = "proxy-user = \"";
    for (char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: out += c;
        }
    }
    out += "\"\n";
    return out;
}

probeOutcome probeWeb(const std::vector<std::string>& sites, const std::string& proxyURL, const std::string& device,
                      probeResult& result, const config::forwardUser* user) {
    auto dir = system::makeTemporaryDirectory(curlDirPrefix);
    if (!dir) return {"", dir.error()};
    struct removeOnExit {
        const std::string& path;
        ~removeOnExit() { (void)core::removeTree(path); }
    } removeDir{*dir};
    const std::string bodyPath = *dir + "/body";
    const std::string headersPath = *dir + "/headers";

    std::vector<std::string> args = {"-sS", "-L", "--connect-timeout", std::to_string(curlConnectSeconds),
                                      "--max-time", std::to_string(curlTransferSeconds), "--noproxy", "*"};
    const std::size_t noProxyValue = args.size() - 1;
    if (!device.empty()) {
        args.push_back("--interface");
        args.push_back("if!" + device);
    }
    // Credentials go to curl on its standard input: its command line is
    // readable by every local user in /proc.
    std::string input;
    if (!proxyURL.empty()) {
        args[noProxyValue] = "";
        args.push_back("--proxy");
        args.push_back(proxyURL);
        if (user && !user->Username.empty()) {
            args.push_back("-K");
            args.push_back("-");
            input = curlProxyUserConfig(*user);
        }
    }
    for (const std::string& a : {std::string("-o"), bodyPath, std::string("-D"), headersPath, std::string("-w"),
                                 std::string("%{http_code}|%{time_total}")})
        args.push_back(a);

    std::vector<std::string> report;
    std::string body;
    for (std::size_t i = 0; i < sites.size(); ++i) {
        const std::string& site = sites[i];
        ::unlink(bodyPath.c_str());
        ::unlink(headersPath.c_str());
        proc::runOptions run;
        run.program = "curl";
        run.args = args;
        run.args.push_back(site);
        run.input = input;
        run.limit = curlKillAfter;
        run.separateStderr = true;
        run.parentDeathSignal = SIGKILL;
        auto ran = proc::runCaptured(run);
        auto failure = runError(ran);

        result.Tool = "curl";
        result.URL = site;
        result.ExitCode = probeExit(failure);
        result.Fallback = i > 0;
        std::string_view written = ran ? unicode::trimSpace(ran->output) : std::string_view();
        auto bar = written.find('|');
        result.HTTPCode = std::string(written.substr(0, bar));
        // No time from curl: the probe's own elapsed time stands in.
        result.latencySet = false;
        if (bar != std::string_view::npos) {
            if (auto seconds = decimal(written.substr(bar + 1))) {
                result.LatencyMS = std::llround(*seconds * 1000);
                result.latencySet = true;
            }
        }
        result.HeadersB64.clear();
        result.StderrB64.clear();

        body = readProbeFile(bodyPath, probeBodyLimit);
        if (!failure && goodStatus(result.HTTPCode) && !body.empty()) return {body, std::nullopt};

        result.HeadersB64 = base64::encode(readProbeFile(headersPath, probeHeadersLimit));
        std::string reason(ran ? unicode::trimSpace(ran->errorOutput) : std::string_view());
        if (reason.empty() && failure) reason = failure->text();
        if (reason.empty())
            reason = goodStatus(result.HTTPCode) ? "empty response from test URL" : "HTTP " + result.HTTPCode;
        report.push_back(site + ": " + reason);
    }
    std::string joined;
    for (const auto& line : report) joined += (joined.empty() ? "" : "\n") + line;
    result.StderrB64 = base64::encode(joined);
    return {body, Error("测试站请求失败")};
}

}  // namespace ovelix::store
