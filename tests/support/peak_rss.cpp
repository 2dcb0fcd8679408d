#include "support/peak_rss.h"

#include <sstream>

#include "base/process.h"

namespace ovelix::test {

Result<peakRun> runForPeakMemory(const std::string& program, const std::vector<std::string>& args,
                                 const std::optional<std::vector<std::string>>& environment) {
    proc::runOptions run;
    run.program = std::string(OVELIX_BINARY_DIR) + "/testbed/peak-rss";
    run.args = {program};
    run.args.insert(run.args.end(), args.begin(), args.end());
    run.environment = environment;
    run.limit = std::chrono::seconds(30);
    run.separateStderr = true;
    auto outcome = proc::runCaptured(run);
    if (!outcome) return fail(outcome.error());
    if (auto e = proc::exitError(outcome->waitStatus)) return fail(wrap(*e, "peak-rss: " + outcome->errorOutput));
    peakRun out;
    std::istringstream in(outcome->output);
    if (!(in >> out.waitStatus >> out.peakKiB >> out.cpuMicros))
        return fail("peak-rss: unexpected output " + outcome->output);
    return out;
}

}  // namespace ovelix::test
