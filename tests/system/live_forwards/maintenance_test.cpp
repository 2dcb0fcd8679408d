// The maintenance task: planned listeners started by its first pass, an
// exited worker closed and started again, a failed start retried after the
// retry delay, and nothing started before it is due.
#include "system/live_forwards/fixture.h"

namespace ovelix::controller {
namespace {

using namespace fixture;

class ForwardMaintenance : public liveForwardsTest {
protected:
    bool redirected(int slot) {
        return chain("forward_redirect")
                   .value_or("")
                   .find(fmt::format("redirect to :{}", config::forwardBackendPort(slot))) != std::string::npos;
    }
    // Reads a listener's state under the mutex the task takes.
    template <class F>
    auto locked(F f) {
        std::lock_guard lock(forwards.mu);
        return f();
    }
};

TEST_F(ForwardMaintenance, FirstPassStartsThePlanAndAKilledWorkerIsRestarted) {
    startAll(withForwards({forwardVia("a", 1080, ""), forwardVia("b", 1081, "")}));
    const auto a = listenerOf("a");
    const auto b = listenerOf("b");
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->running());
    EXPECT_FALSE(redirected(0)) << "the start loads no redirect";

    forwards.period = 100ms;
    runMaintenance();
    ASSERT_TRUE(pollUntil([&] { return locked([&] { return a->running() && b->running(); }) && redirected(0) &&
                                       redirected(1); }));
    const int pid = locked([&] { return forwardPid(a); });
    ASSERT_TRUE(alive(pid));

    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(pollUntil([&] {
        return locked([&] { return a->running() && forwardPid(a) != pid && forwardPid(a) != 0; });
    }));
    EXPECT_TRUE(alive(locked([&] { return forwardPid(a); })));
    EXPECT_TRUE(redirected(0));
    EXPECT_EQ(locked([&] { return forwards.listeners; }), (std::vector<forwardListenerPtr>{a, b}));
}

TEST_F(ForwardMaintenance, ExitedWorkerIsClosedByRefreshAndStartedByTheNextRetry) {
    startAll(withForwards({forwardVia("a", 1080, "")}));
    startPlanned();
    const auto a = listenerOf("a");
    ASSERT_TRUE(a->running());
    const int pid = forwardPid(a);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(pollUntil([&] { return a->done->fired(); }));
    EXPECT_FALSE(a->running());
    EXPECT_TRUE(redirected(0)) << "the redirect stays loaded until the next dispatch load";

    testing::internal::CaptureStderr();
    forwards.refresh();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("代理转发 127.0.0.1:43500 已退出，等待重新启动"), std::string::npos) << log;
    EXPECT_EQ(a->done, nullptr);
    EXPECT_FALSE(runtime::registeredProcess(a->address).has_value());

    EXPECT_TRUE(forwards.retryNext(std::chrono::system_clock::now()));
    EXPECT_TRUE(a->running());
    EXPECT_NE(forwardPid(a), pid);
    EXPECT_FALSE(forwards.retryNext(std::chrono::system_clock::now())) << "nothing more is due";
}

TEST_F(ForwardMaintenance, FailedStartIsRetriedOnlyAfterTheRetryDelay) {
    startAll(withForwards({forwardVia("a", 1080, "")}));
    const auto a = listenerOf("a");
    ASSERT_EQ(a->slot, 0);
    // Someone else listens on the backend port: the worker cannot start.
    const int fd = holdPort(config::forwardBackendPort(0));
    ASSERT_GE(fd, 0);

    const auto t0 = std::chrono::system_clock::now();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(forwards.retryNext(t0));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("启动代理转发 127.0.0.1:43500 失败，稍后重试: "), std::string::npos) << log;
    EXPECT_FALSE(a->running());
    EXPECT_EQ(a->cleanup.size(), 0u);
    const auto due = a->retryAt;
    EXPECT_GE(due, t0 + forwardRetryDelay);

    // Each pass tries a listener at most once, and not before it is due.
    EXPECT_FALSE(forwards.retryNext(t0));
    EXPECT_FALSE(forwards.retryNext(due - 1ms));
    ::close(fd);
    EXPECT_TRUE(forwards.retryNext(due));
    EXPECT_TRUE(a->running());
    EXPECT_EQ(a->retryAt, std::chrono::system_clock::time_point{});
    EXPECT_TRUE(redirected(0));
}

TEST_F(ForwardMaintenance, TaskRetriesAFailingWorkerUntilItStarts) {
    startAll(withForwards({forwardVia("a", 1080, "")}));
    const auto a = listenerOf("a");
    int fd = holdPort(config::forwardBackendPort(a->slot));
    ASSERT_GE(fd, 0);
    forwards.period = 50ms;
    forwards.retryDelay = 300ms;
    runMaintenance();

    // Two failed starts, the second one no sooner than the delay after the first.
    std::vector<std::chrono::system_clock::time_point> seen;
    ASSERT_TRUE(pollUntil([&] {
        const auto at = locked([&] { return a->retryAt; });
        if (at != std::chrono::system_clock::time_point{} && (seen.empty() || seen.back() != at)) seen.push_back(at);
        return seen.size() >= 2;
    }));
    EXPECT_GE(seen[1] - seen[0], forwards.retryDelay);
    EXPECT_FALSE(locked([&] { return a->running(); }));

    ::close(fd);
    ASSERT_TRUE(pollUntil([&] { return locked([&] { return a->running(); }) && redirected(a->slot); }));
    task.request_stop();
    task.join();
    EXPECT_EQ(a->retryAt, std::chrono::system_clock::time_point{});
}

}  // namespace
}  // namespace ovelix::controller
