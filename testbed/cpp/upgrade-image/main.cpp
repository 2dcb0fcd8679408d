// A newly installed ovelix for tests of the in-place upgrade: the real
// program (the same code as /usr/bin/ovelix, a file of its own), installed by
// a test at /usr/bin/ovelix in place of the running one, which can be made
// to fail one step of the hand-over. Its inherited descriptors are recorded
// when it starts as the new image of a hand-over.
//
// Behaviour: words in /etc/upgrade-image, read at every start:
//   check-refuse       `check-handoff` prints "handoff refused by test image"
//                      and exits with status 3
//   check-delay-ms=N   `check-handoff` waits N ms first (beyond 10 s: killed)
//   exec-fail          `check-handoff` accepts, then takes the execute bits
//                      off /usr/bin/ovelix, so the previous image's exec of
//                      it fails
//   decode-fail        the new image finds its handoff file with mode 0644
//                      (unsafe), so its decode fails
//   restore-fail       the new image restores from a copy of the file that
//                      names a runtime lock descriptor it does not have, so
//                      its restore fails and it rolls back to the previous
//                      image, which resumes from the real file
//   restore-fail-twice the same, with the copy handed to the rollback too
//   term-at-start      the new image is sent SIGTERM as it starts, as when a
//                      stop comes in the last moment of the hand-over
// As the new image (`run` with OVELIX_HANDOFF set) it first writes
// "FD TARGET" lines of its open descriptors to /run/upgrade-image.fds
// (appended, one block per start, "--" after each).
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "cli/cli.h"
#include "config/config.h"
#include "config/init.h"
#include "upgrade/replace_controller.h"

namespace {

std::set<std::string> readWords(long& checkDelay) {
    std::set<std::string> words;
    std::ifstream in("/etc/upgrade-image");
    std::string w;
    while (in >> w) {
        if (w.starts_with("check-delay-ms=")) checkDelay = std::stol(w.substr(15));
        words.insert(w);
    }
    return words;
}

void recordDescriptors() {
    std::ostringstream out;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(d);
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == ".." || std::stoi(name) == own) continue;
            char target[4096];
            ssize_t n = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
            out << name << ' ' << std::string(target, n > 0 ? std::size_t(n) : 0) << '\n';
        }
        ::closedir(d);
    }
    out << "--\n";
    std::ofstream("/run/upgrade-image.fds", std::ios::app) << out.str();
}

// A copy of the handoff file (mode 0600) whose lock descriptor is not open
// in this process: its restore fails after the PID check, so it rolls back.
std::string unusableCopy(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string changed = std::regex_replace(text.str(), std::regex("\"LockFD\":[0-9]+"), "\"LockFD\":1000");
    const std::string copy = "/run/upgrade-image-unusable.json";
    ::unlink(copy.c_str());
    std::ofstream(copy) << changed;
    ::chmod(copy.c_str(), 0600);
    return copy;
}

}  // namespace

int main(int argc, char** argv) {
    long checkDelay = 0;
    const std::set<std::string> words = readWords(checkDelay);
    const std::string first = argc > 1 ? argv[1] : "";
    const char* handoff = std::getenv("OVELIX_HANDOFF");
    const bool rollback = std::getenv("OVELIX_ROLLBACK") != nullptr;

    if (argc == 2 && first == "check-handoff") {
        if (checkDelay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(checkDelay));
        if (words.contains("check-refuse")) {
            std::fputs("handoff refused by test image\n", stdout);
            return 3;
        }
        if (words.contains("exec-fail")) {
            const int checked = ovelix::cli::main(argc, argv);
            ::chmod("/usr/bin/ovelix", 0644);
            return checked;
        }
    }
    if (first == "run" && handoff && *handoff && !rollback) {
        recordDescriptors();
        if (words.contains("decode-fail")) ::chmod(handoff, 0644);
        if (words.contains("term-at-start")) ::kill(::getpid(), SIGTERM);
        if (words.contains("restore-fail-twice")) ::setenv("OVELIX_HANDOFF", unusableCopy(handoff).c_str(), 1);
        if (words.contains("restore-fail") && argc == 3) {
            // Only this image reads the copy; the rollback's environment
            // still names the real file.
            ovelix::config::init();
            auto c = ovelix::config::readConfig(argv[2]);
            if (!c) return 1;
            auto resumed = ovelix::upgrade::resumeRuntime(unusableCopy(handoff), argv[2], *c);
            if (resumed) return 0;
            std::fprintf(stderr, "%s\n", resumed.error().text().c_str());
            return 1;
        }
    }
    return ovelix::cli::main(argc, argv);
}
