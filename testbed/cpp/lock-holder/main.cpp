// Takes one named ovelix lock and holds it, so that tests can see what a
// second process gets.
//
//   lock-holder NAME [--leave-child]
//
// Prints "locked <runtime lock descriptor or -1>" and a newline once the lock
// is held, then holds it until SIGTERM or SIGINT. On failure prints the error
// text and a newline and exits 1. With --leave-child it starts `sleep 600`
// (which must not inherit the lock), prints "child <pid>" and exits at once.
#include <fcntl.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "base/process.h"
#include "system/lock_file.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: lock-holder NAME [--leave-child]\n", stderr);
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);

    auto unlock = ovelix::system::lockFile(argv[1]);
    if (!unlock) {
        std::printf("%s\n", unlock.error().text().c_str());
        return 1;
    }
    std::printf("locked %d\n", ovelix::system::runtimeLockDescriptor());
    std::fflush(stdout);
    if (argc > 2 && std::string(argv[2]) == "--leave-child") {
        int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        auto child = ovelix::proc::spawn(
            {.program = "sleep", .args = {"600"}, .stdoutFd = devNull, .stderrFd = devNull, .newProcessGroup = true});
        if (!child) {
            std::printf("%s\n", child.error().text().c_str());
            return 1;
        }
        std::printf("child %d\n", int(*child));
        return 0;
    }
    int sig = 0;
    sigwait(&set, &sig);
    (*unlock)();
    return 0;
}
