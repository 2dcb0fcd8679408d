// A stand-in for the controller, for tests of the service around it (the
// init script, procd, the service-control helpers) that need a controller
// whose stop can be made slow, stuck or untidy. Installed by such a test at
// /usr/bin/ovelix; it is a native executable so that /proc/PID/exe names it.
//
//   fake-controller version            prints the version (default "0.10.1")
//   fake-controller run CONFIG         takes the runtime lock, removes a
//                                      table inet ovelix a killed controller
//                                      left, creates its own, listens on the
//                                      access update socket, says "running"
//                                      and stops on SIGTERM/SIGINT by
//                                      deleting the table, then the lock
//   fake-controller prepare-core       succeeds, or as the behaviour says
//   fake-controller WORD ...           anything else succeeds
//
// Behaviour: words in /etc/fake-controller, read at every start:
//   version=TEXT          what `version` prints
//   no-table              `run` never creates the table
//   start-delay-ms=N      `run` waits N ms before creating the table
//   stop-delay-ms=N       the stop waits N ms before deleting the table
//   ignore-term           SIGTERM and SIGINT are ignored (only SIGKILL ends it)
//   keep-table            the stop exits without deleting the table
//   exit-after-ms=N       `run` exits with status 3 after N ms, table left
//   no-handoff            `handoff-protocol` fails (status 1): a controller
//                         from before the in-place upgrade
//   core-busy / core-fail prepare-core fails with "ovelix core is busy" /
//                         "core bundle damaged"
// Every invocation appends its arguments, blank separated, as one line to
// /run/fake-controller.calls.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "system/command.h"
#include "system/lock_file.h"
#include "system/unix_stream.h"

namespace {

struct behaviour {
    std::string version = "0.10.1";
    bool noTable = false, ignoreTerm = false, keepTable = false, coreBusy = false, coreFail = false, noHandoff = false;
    long startDelay = 0, stopDelay = 0, exitAfter = -1;
};

behaviour readBehaviour() {
    behaviour b;
    std::ifstream in("/etc/fake-controller");
    std::string word;
    while (in >> word) {
        auto number = [&](std::string_view prefix) { return std::stol(word.substr(prefix.size())); };
        if (word.starts_with("version=")) b.version = word.substr(8);
        else if (word == "no-table") b.noTable = true;
        else if (word == "ignore-term") b.ignoreTerm = true;
        else if (word == "keep-table") b.keepTable = true;
        else if (word == "core-busy") b.coreBusy = true;
        else if (word == "core-fail") b.coreFail = true;
        else if (word == "no-handoff") b.noHandoff = true;
        else if (word.starts_with("start-delay-ms=")) b.startDelay = number("start-delay-ms=");
        else if (word.starts_with("stop-delay-ms=")) b.stopDelay = number("stop-delay-ms=");
        else if (word.starts_with("exit-after-ms=")) b.exitAfter = number("exit-after-ms=");
    }
    return b;
}

void say(const std::string& line) {
    std::string text = line + "\n";
    ssize_t ignored = ::write(1, text.data(), text.size());
    (void)ignored;
}

void sleepMs(long ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

constexpr const char* accessSocket = "/var/run/ovelix-access.sock";

bool tableExists() { return bool(ovelix::system::command("", "nft", {"list", "table", "inet", "ovelix"})); }

int run(const behaviour& b) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    if (b.ignoreTerm) {
        signal(SIGTERM, SIG_IGN);
        signal(SIGINT, SIG_IGN);
    }
    sigprocmask(SIG_BLOCK, &set, nullptr);
    auto unlock = ovelix::system::lockFile("runtime");
    if (!unlock) {
        std::fprintf(stderr, "%s\n", unlock.error().text().c_str());
        return 1;
    }
    if (tableExists()) {
        if (auto gone = ovelix::system::command("", "nft", {"delete", "table", "inet", "ovelix"}); !gone) {
            std::fprintf(stderr, "%s\n", gone.error().text().c_str());
            return 1;
        }
        say("removed leftover table inet ovelix");
    }
    sleepMs(b.startDelay);
    if (!b.noTable) {
        if (auto made = ovelix::system::command("", "nft", {"add", "table", "inet", "ovelix"}); !made) {
            std::fprintf(stderr, "%s\n", made.error().text().c_str());
            return 1;
        }
    }
    // The access update socket, bound (nobody is answered) once the table is
    // there, as the real controller's steady state has it.
    auto server = ovelix::system::serveUnix(accessSocket, [](int, int) { return true; });
    say("running");
    if (b.exitAfter >= 0) {
        sleepMs(b.exitAfter);
        say("crashing");
        return 3;
    }
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0 && !b.ignoreTerm) break;
    }
    say("stopping");
    if (server) (*server)();
    sleepMs(b.stopDelay);
    if (!b.keepTable) (void)ovelix::system::command("", "nft", {"delete", "table", "inet", "ovelix"});
    (*unlock)();
    say("stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    {
        std::ostringstream line;
        for (std::size_t i = 0; i < args.size(); ++i) line << (i ? " " : "") << args[i];
        std::ofstream("/run/fake-controller.calls", std::ios::app) << line.str() << "\n";
    }
    behaviour b = readBehaviour();
    if (args.size() == 1 && args[0] == "version") {
        say(b.version);
        return 0;
    }
    if (args.size() == 2 && args[0] == "run") return run(b);
    if (args.size() == 1 && args[0] == "handoff-protocol") {
        if (b.noHandoff) return 1;
        say("1");
        return 0;
    }
    if (args.size() == 1 && args[0] == "prepare-core") {
        if (b.coreBusy) {
            std::fprintf(stderr, "ovelix core is busy\n");
            return 1;
        }
        if (b.coreFail) {
            std::fprintf(stderr, "core bundle damaged\n");
            return 1;
        }
        return 0;
    }
    return 0;
}
