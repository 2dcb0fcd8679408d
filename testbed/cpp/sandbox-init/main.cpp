// The first process of a sandboxed router: reaps every process that ends up
// orphaned inside the router, and ends (taking the whole router with it) on
// SIGTERM, SIGINT or SIGHUP.
#include <signal.h>
#include <sys/wait.h>

#include <initializer_list>

int main() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    for (;;) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        int sig = sigwaitinfo(&set, nullptr);
        if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) return 0;
    }
}
