// Runs a program and prints its peak resident memory, for tests and
// benchmarks that hold one command's memory against another's:
//
//   peak-rss PROGRAM [ARGS...]
//
// prints "WAIT-STATUS PEAK-KIB CPU-MICROS" and a newline (ru_maxrss of wait4,
// and its user plus system time). Both count the children the program itself
// waited for. The
// program runs with this process's environment and the null device on its
// standard descriptors. It is forked from this small process on purpose: a
// child's peak starts at the pages of the process it was forked from, so a
// large test program measuring its own child would measure itself.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: peak-rss PROGRAM [ARGS...]\n", stderr);
        return 2;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fork");
        return 1;
    }
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(126);
        ::execv(argv[1], argv + 1);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("wait4");
            return 1;
        }
    }
    const long cpu = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L + usage.ru_utime.tv_usec +
                     usage.ru_stime.tv_usec;
    std::printf("%d %ld %ld\n", status, usage.ru_maxrss, cpu);
    return 0;
}
