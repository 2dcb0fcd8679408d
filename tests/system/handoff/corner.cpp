// The same private router corner as the live access tests: a PID namespace
// of its own for the program, private mounts with the stand-in core behind
// the core link, and a fresh network namespace per test. A handoff names
// its controller by PID and PID 1 never writes one, so the tests run in a
// child of the namespace's first process, which only waits for it.
#include "system/live_access/corner.cpp"

#include <sys/wait.h>

namespace {

class notFirstProcess : public testing::Environment {
public:
    void SetUp() override {
        if (::getpid() != 1) return;
        std::fflush(nullptr);
        const pid_t child = ::fork();
        check(child >= 0, "fork");
        if (child == 0) return;
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
};

[[maybe_unused]] testing::Environment* const notFirst = testing::AddGlobalTestEnvironment(new notFirstProcess);

}  // namespace
