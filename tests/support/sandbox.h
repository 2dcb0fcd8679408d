// A private router for system tests.
//
//   ovelix::test::sandbox router;              // fresh router, or the test fails
//   auto r = router.run("ovelix version");        // status, standard output, standard error
//   router.writeFile("/etc/ovelix.json", text);   // a file inside the router
//   router.readFile("/run/ovelix-config.lock");
//   router.addHost({.name = "lan", .routerDevice = "br-lan",
//                   .routerAddresses = {"192.0.2.1/24"}, .hostAddresses = {"192.0.2.2/24"},
//                   .gateway = "192.0.2.1"});
//   router.runOn("lan", "curl -s --max-time 5 http://192.0.2.1:9/");
//
// The router has private mount, network and process namespaces (unshare
// --mount --net --pid --fork --mount-proc): /etc and /usr are overlays with
// this machine's files below and the test's changes above (in memory), /dev
// is an overlay too (its /dev/log is the router's own), /run and /tmp are
// empty tmpfs (/var/run links to /run), /sys shows the router's own devices,
// loopback is up, what is sent to /dev/log (logger, syslog) is appended one
// line per message to /run/testbed-syslog.log, the package is installed as
// the build's `cmake --install` laid it out in build/package-root (the
// executable /usr/bin/ovelix, its init script, rpcd plugin and ACL, firewall
// include and uci-defaults script; the CGI entry, /www/cgi-bin on a router,
// under the web front's /usr/share/testbed-www/cgi-bin) and the stand-ins of
// testbed/sandbox/standins are at their router paths (the proxy core behind
// /usr/lib/ovelix/sing-box). Commands run as root with
// PATH=/usr/sbin:/usr/bin:/sbin:/bin in /.
//
// Extra hosts (a LAN client, an upstream server) are network namespaces made
// inside the router's mount namespace with `ip netns add`, each joined to
// the router by one veth pair; they see the router's files.
//
// The destructor kills the router's first process, which ends every process
// inside it and frees its namespaces, mounts and hosts: nothing is left on
// this machine. Should the test process die without it, the router's first
// process sees its lifeline pipe close and ends the router the same way.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ovelix::test {

struct shellResult {
    int status = -1;        // exit status; 128+N when ended by signal N; -1 when it did not start
    std::string out;        // standard output
    std::string err;        // standard error
    bool timedOut = false;  // killed at the time limit
};

struct hostLink {
    std::string name;                          // network namespace name (ip netns)
    std::string routerDevice;                  // veth end in the router
    std::string hostDevice = "eth0";           // veth end in the host
    std::vector<std::string> routerAddresses;  // "192.0.2.1/24", "2001:db8::1/64"
    std::vector<std::string> hostAddresses;
    std::optional<std::string> gateway;        // host's default route via this router address
};

class sandbox {
public:
    sandbox();  // a failure to open is reported as a test failure (see ok())
    ~sandbox();
    sandbox(const sandbox&) = delete;
    sandbox& operator=(const sandbox&) = delete;

    bool ok() const { return init_ > 0; }
    const std::string& openError() const { return openError_; }

    // Runs `sh -c script` inside the router; the input text is its standard input.
    shellResult run(std::string_view script, std::chrono::milliseconds limit = std::chrono::seconds(30),
                    std::string_view input = "") const;
    // The same inside an extra host's network namespace.
    shellResult runOn(std::string_view host, std::string_view script,
                      std::chrono::milliseconds limit = std::chrono::seconds(30), std::string_view input = "") const;

    // Files at router paths (through the router's own shell, never through
    // /proc/PID/root: an absolute link such as /var/run would lead out).
    // writeFile creates missing parent directories.
    Status writeFile(std::string_view routerPath, std::string_view content, unsigned mode = 0644) const;
    Result<std::string> readFile(std::string_view routerPath) const;
    bool exists(std::string_view routerPath) const;

    Status addHost(const hostLink& link) const;

    // Host PID of the router's first process (PID 1 inside).
    pid_t initPid() const { return init_; }
    // This machine's (empty) directory under which the router keeps its
    // changes in memory; removed by close().
    const std::string& stateDir() const { return state_; }

    // Ends the router now (the destructor does the same).
    void close();

private:
    shellResult exec(std::vector<std::string> args, std::chrono::milliseconds limit, std::string_view input) const;

    std::string state_;
    pid_t unshare_ = -1;
    pid_t init_ = -1;
    int lifeline_ = -1;
    std::string openError_;
};

// Quotes a text for sh: 'it'\''s'.
std::string shellQuote(std::string_view s);

// Runs the shell condition inside the router every 50 ms until it succeeds
// (true) or the limit has passed (false).
bool pollRouter(const sandbox& router, std::string_view condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs a program to its end under a time limit (its own process group),
// standard output and error apart; the environment is inherited unless given.
shellResult runProgram(const std::string& program, std::vector<std::string> args, std::chrono::milliseconds limit,
                       std::string_view input = "",
                       std::optional<std::vector<std::string>> environment = std::nullopt);

}  // namespace ovelix::test
