/*
 * Runs a function in a forked child and carries its returned bytes back over a pipe. The parent
 * reads until end of file, then collects the child's exit status, and hands the bytes on only when
 * both steps succeeded.
 */
#include "system/own_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/fd.h"
#include "base/process.h"

namespace ovelix::system {

namespace {

// The child's side: never returns.
[[noreturn]] void answerFromChild(int out, const std::function<std::string()>& work) {
    (void)::setsid();
    ::signal(SIGPIPE, SIG_IGN);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        (void)::dup2(null, STDOUT_FILENO);  // the copy on 1 is inherited as standard output
        ::close(null);
    }
    std::string answer;
    try {
        // Nothing has been written yet, so an exception turns into exit status 70 with an empty
        // pipe.
        answer = work();
    } catch (...) {
        ::_exit(70);
    }
    std::size_t done = 0;
    while (done < answer.size()) {
        ssize_t n = ::write(out, answer.data() + done, answer.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the caller is gone: the work is done all the same
        done += std::size_t(n);
    }
    ::_exit(0);
}

}  // namespace

Result<std::string> runInOwnSession(const std::function<std::string()>& work) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail(wrap(errnoError(errno), "pipe"));
    fdGuard readEnd(p[0]), writeEnd(p[1]);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return fail(wrap(errnoError(errno), "fork"));
    if (pid == 0) {
        readEnd.reset();
        answerFromChild(writeEnd.fd, work);
    }
    // The read loop ends at end of file, which comes only when no write end is open; a copy kept
    // here would make it wait forever.
    writeEnd.reset();

    std::string answer;
    char buf[65536];
    std::optional<Error> readError;
    for (;;) {
        ssize_t n = ::read(readEnd.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            readError = wrap(errnoError(errno), "read");
            break;
        }
        if (n == 0) break;
        answer.append(buf, std::size_t(n));
    }
    readEnd.reset();
    // Reading comes first: an answer larger than the pipe holds would block the child in write
    // while the parent waited for its exit.
    auto status = proc::waitChild(pid);
    if (!status) return fail(wrap(status.error(), "work ended without an answer"));
    if (auto cause = proc::exitError(*status)) return fail(wrap(*cause, "work ended without an answer"));
    if (readError) return fail(wrap(*readError, "work ended without an answer"));
    return answer;
}

}  // namespace ovelix::system
