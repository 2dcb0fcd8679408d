// Probes: whether one exit reaches the internet, and how fast. A probe fetches
// an IP-echo test site through exactly the path that one node, VPN tunnel,
// access rule or proxy forward uses, and reports the HTTP result, the body
// (the public address the exit presents), timings and diagnostics.
//
// What a probe sets up (policy routes and rules, a temporary proxy core,
// temporary directories) exists only while it runs and is released on every
// way out; the configuration is never written. Every probe runs under the
// configuration lock (the router RPC and the HTTP API hold it), so anything
// of an earlier probe that it finds is stale, left by a probe that was
// killed: it is removed before the probe sets anything up.
//
// Module store (floor 8).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "config/records.h"
#include "store/cleanups.h"
#include "store/rpc_hooks.h"

namespace ovelix::store {

// The two IP-echo test sites, by host name: a plain-HTTP one answering the
// client's address as text, and an HTTPS one answering JSON under /json.
// The plain site comes first unless the configuration's test_site is
// "ipinfo".
inline constexpr std::string_view plainEchoSite = "http://icanhazip.com/";
inline constexpr std::string_view jsonEchoSite = "https://ipinfo.io/json";

// curl's limits per test site: connecting, the whole transfer (curl's own
// options), and the kill of a curl that has not ended by then.
inline constexpr int curlConnectSeconds = 6;
inline constexpr int curlTransferSeconds = 8;
inline constexpr std::chrono::milliseconds curlKillAfter{9000};

// What a probe keeps of a response.
inline constexpr std::size_t probeBodyLimit = 32768;
inline constexpr std::size_t probeHeadersLimit = 16384;

// The temporary core's readiness wait: attempts, and the limit of each
// connect and the pause after a failed one.
inline constexpr int coreReadyAttempts = 15;
inline constexpr std::chrono::milliseconds coreReadyStep{50};

// Names of the probe's temporary directories in $TMPDIR.
inline constexpr std::string_view coreDirPrefix = "ov-probe-";
inline constexpr std::string_view curlDirPrefix = "ov-http-probe-";
// In the core's directory: "PID START\n" of the core (start in clock ticks
// since boot), so that the next probe can end a core this one left.
inline constexpr std::string_view corePidFile = "core.pid";

// The result of one probe.
struct probeResult {
    bool OK = false;
    std::string ID;
    std::string Kind;
    std::string URL;
    std::string HTTPCode;
    std::optional<std::int64_t> ExitCode;  // present whenever curl ran
    std::int64_t LatencyMS = 0;
    std::string OutputB64;
    std::string HeadersB64;
    std::string StderrB64;
    std::string Error;
    bool Fallback = false;
    std::string Scope;
    std::string Tool;

    bool latencySet = false;  // not encoded: curl reported a time
};
const json::recordTable<probeResult>& jsonTable(const probeResult*);

// A body and the failure that came with it (a failed probe still reports the
// last body it got).
struct probeOutcome {
    std::string body;
    std::optional<Error> error;
};

inline constexpr const char* invalidProbeRequest = "invalid probe request";

// The router RPC methods probe and inspect_uri: one request {uri, kind, id}
// from the call's standard input (at most probeRequestLimit bytes). probe
// replies runProbe's result and never fails; inspect_uri replies what the
// share link, SOCKS shorthand or outbound JSON would become, {"label",
// "outbound_json"}, without probing, or nodeInput's error. A request that
// does not parse fails with the reader's words; null or any other value that
// is not an object with "invalid probe request".
Result<rpcReply> probeRPC(std::string_view method, rpcContext& context);

// A PPP exit is connected when its network has a current device and, for
// L2TP with a pre-shared key, strongSwan holds its IPsec SA.
bool pppConnected(const config::rule& exit);

// The test sites in the order the configuration asks for.
std::vector<std::string> testSites(const config::config& c);

// One probe: fills id and kind, runs `probe`, takes the latency from the
// start time when curl reported none, and hands the result back as a generic
// JSON object (keys sorted, as every reply). Never fails.
json::Value runProbe(std::string_view kind, std::string_view id, const config::config& c);

// The target of kind and id, its set-up, then probeWeb.
probeOutcome probe(std::string_view kind, std::string_view id, probeResult& result, const config::config& c);

// The temporary core of a proxy exit: a configuration of one forward
// ("probe", on a free loopback port, through the exit and its pre-node
// record) rendered with the probe mark (0 unless a PPP pre-node carries the
// core's connections), written into a new "ov-probe-" directory, and the core
// started on it with its identity recorded there. Its end (kill, reap) and
// the directory's removal are added to `cleanups`.
struct probeCore {
    std::uint16_t port = 0;
    int pid = -1;
    std::string dir;
};
Result<probeCore> startProbeCore(const config::rule& exit, const config::node& preNode, std::uint32_t mark,
                                 const config::config& c, cleanupStack& cleanups);
// The readiness wait: up to 15 connects (50 ms each, a 50 ms pause after a
// failed one); false when none succeeded (the probe goes on regardless).
bool awaitProbeCore(std::uint16_t port);

// Table 45999 and the rule of preference 11200 for a probe through a PPP
// device, both families (a missing IPv6 route through the device is
// tolerated); the undo removes what was added, last first.
Result<std::function<void()>> addPPPProbeRoutes(const std::string& device);

// curl against each site in turn until one answers well; with a device curl
// binds to it, with a proxy URL it goes through that HTTP proxy (with the
// user's credentials when the user has a name).
probeOutcome probeWeb(const std::vector<std::string>& sites, const std::string& proxyURL, const std::string& device,
                      probeResult& result, const config::forwardUser* user);

// curl's exit as the result reports it: 0 without error, the status of a
// normal exit, -1 for anything else (killed, not started).
int probeExit(const std::optional<Error>& runError);

// At most limit bytes of the file; nothing when it cannot be opened or read.
std::string readProbeFile(const std::string& path, std::size_t limit);

// curl's configuration line that hands it proxy credentials on standard
// input (`-K -`), never on its command line: proxy-user = "NAME:PASSWORD",
// quoted and escaped as curl's configuration syntax reads it.
std::string curlProxyUserConfig(const config::forwardUser& user);

// Removes what a killed probe left: the rules of preference 11199 and 11200
// that look up tables 45998 and 45999, those tables' routes (both families),
// a core recorded in an "ov-probe-" directory (by PID and start time), and
// the "ov-probe-" and "ov-http-probe-" directories this user owns.
void clearStaleProbes();

}  // namespace ovelix::store
