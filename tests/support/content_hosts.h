// Download hosts for tests of clients that fetch over HTTP and HTTPS
// (subscriptions, rule sets, probes): an upstream namespace serving the
// scripted content server (testbed/hosts/content-server) over HTTP, over
// HTTPS with a certificate of a CA made for this test and trusted through the
// router's CA bundle, and over HTTPS with a certificate of a second CA that
// nothing trusts; and the CONNECT proxy (testbed/hosts/connect-proxy) on the
// router's loopback.
//
// The scripts run in the "router": the test's private kernel
// (tests/support/private_kernel.h, after overlayEtc()) through ktest::sh, or a
// sandboxed router (tests/support/sandbox.h) through router.run:
//
//   router.run(content::startScript());          // hosts up, CA trusted, servers ready
//   router.writeFile(content::script, R"({"routes": {"/sub": {"body": "..."}}})");
//   ... fetch content::url("/sub") or content::secureURL("/sub") ...
//   router.readFile(content::requestLog);        // one JSON line per request
//   router.run(content::stopScript());           // servers ended (a sandbox ends them too)
//
// Only documentation addresses: the link 203.0.113.248/30, the served
// address 203.0.113.80, the proxy on 127.0.0.1:3128.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ovelix::test::content {

inline const std::string dir = "/run/content";
inline const std::string script = dir + "/script.json";       // the content server's routes (re-read per request)
inline const std::string requestLog = dir + "/requests.log";  // content server: one JSON line per request
inline const std::string proxyLog = dir + "/proxy.log";       // proxy: {"method", "target", "peer"} per request
inline const std::string caCertificate = dir + "/ca/ca.pem";  // the trusted test CA
inline constexpr std::string_view host = "203.0.113.80";
inline constexpr int httpPort = 80;
inline constexpr int httpsPort = 443;       // certificate of the trusted CA
inline constexpr int untrustedPort = 8443;  // certificate of a CA nobody trusts
inline constexpr int proxyPort = 3128;
inline const std::string proxyURL = "http://127.0.0.1:3128";

inline std::string url(std::string_view path) { return fmt::format("http://{}{}", host, path); }
inline std::string secureURL(std::string_view path) { return fmt::format("https://{}{}", host, path); }
inline std::string untrustedURL(std::string_view path) {
    return fmt::format("https://{}:{}{}", host, untrustedPort, path);
}

// Makes the upstream namespace "content", the two CAs and their server
// certificates, trusts the first in /etc/ssl/certs/ca-certificates.crt (an
// overlay: the script refuses a real /etc), and starts both servers, waiting
// up to 10 s for each to be bound. Exits non-zero, saying why, on any failure.
// `names`: further DNS names (blank separated) the server certificates hold,
// for tests that reach the server by other names (through /etc/hosts).
inline std::string startScript(std::string_view names = "") {
    const std::string hosts = std::string(OVELIX_TESTBED_DIR) + "/hosts";
    return fmt::format(
        R"(set -eu
d={dir}
T={hosts}
mkdir -p "$d"
"$T/upstream" content vcontent 203.0.113.249/30 203.0.113.250/30 {host}
"$T/test-ca" "$d/ca" {host} content.test {names}
"$T/test-ca" "$d/rogue" {host} content.test {names}
"$T/test-ca" --trust "$d/ca/ca.pem"
[ -e {script} ] || echo '{{}}' > {script}
: > {log}
: > {proxyLog}
ip netns exec content setsid timeout 600 "$T/content-server" --script {script} --log {log} --ready "$d/server.ready" \
    --http {http} --https "{https},$d/ca/server.pem,$d/ca/server.key" \
    --https "{untrusted},$d/rogue/server.pem,$d/rogue/server.key" </dev/null >"$d/server.out" 2>&1 &
echo $! > "$d/server.pid"
setsid timeout 600 "$T/connect-proxy" --ready "$d/proxy.ready" --log {proxyLog} {proxy} </dev/null >"$d/proxy.out" 2>&1 &
echo $! > "$d/proxy.pid"
n=0
until [ -e "$d/server.ready" ] && [ -e "$d/proxy.ready" ]; do
    n=$((n + 1))
    if [ $n -gt 200 ]; then cat "$d/server.out" "$d/proxy.out" >&2; exit 1; fi
    sleep 0.05
done
)",
        fmt::arg("dir", dir), fmt::arg("hosts", hosts), fmt::arg("host", host), fmt::arg("names", names),
        fmt::arg("script", script),
        fmt::arg("log", requestLog), fmt::arg("proxyLog", proxyLog), fmt::arg("http", httpPort),
        fmt::arg("https", httpsPort), fmt::arg("untrusted", untrustedPort), fmt::arg("proxy", proxyPort));
}

// Ends both servers (their time-limit wrappers pass the signal on): both are
// asked at once, given 2 s, then killed, so the whole stop stays well inside
// the command runner's 5 s even on a loaded machine; removes the namespace.
inline std::string stopScript() {
    return fmt::format(
        R"(d={dir}
# Alive and not a zombie (an orphan waits for whoever adopted it to reap it).
alive() {{ s=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null) && [ "${{s%% *}}" != Z ]; }}
pids=""
for f in "$d/server.pid" "$d/proxy.pid"; do
    [ -e "$f" ] || continue
    p=$(cat "$f")
    rm -f "$f"
    case "$p" in ''|*[!0-9]*|0|1) continue ;; esac
    kill "$p" 2>/dev/null || true
    pids="$pids $p"
done
wait_gone() {{
    n=0
    for p in $pids; do
        while alive "$p" && [ $n -lt "$1" ]; do n=$((n + 1)); sleep 0.05; done
    done
}}
wait_gone 40
for p in $pids; do alive "$p" && kill -9 "$p" 2>/dev/null; done
wait_gone 20
ip netns del content 2>/dev/null || true
true
)",
        fmt::arg("dir", dir));
}

}  // namespace ovelix::test::content
