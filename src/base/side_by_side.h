// Work that runs side by side on tasks of its own, a bounded number at a
// time: starting and stopping many workers, where each mostly waits (for a
// child's start-up, its exit, a command).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace ovelix {

// Runs job(i) for every i in [0, n), at most `atOnce` at a time, and returns
// once all have ended. The calling thread takes part; when no task can be
// made the jobs run on it alone.
inline void sideBySide(std::size_t n, std::size_t atOnce, const std::function<void(std::size_t)>& job) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < n;) job(i);
    };
    std::vector<std::thread> helpers;
    const std::size_t extra = std::min(n, std::max<std::size_t>(atOnce, 1)) - (n ? 1 : 0);
    for (std::size_t k = 0; k < extra; ++k) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (auto& t : helpers) t.join();
}

// Tasks started one after another that run side by side, at most `atOnce`
// at a time, and whose outcomes the caller takes in the order it started
// them. A task that cannot be given a thread runs on the caller's at once.
template <class T>
class orderedTasks {
public:
    explicit orderedTasks(std::size_t atOnce) : atOnce_(std::max<std::size_t>(atOnce, 1)) {}
    orderedTasks(const orderedTasks&) = delete;
    orderedTasks& operator=(const orderedTasks&) = delete;
    // Waits for the tasks still running; their outcomes are dropped.
    ~orderedTasks() { (void)drain(); }

    // Started and not taken yet.
    bool empty() const {
        std::lock_guard lock(state_->mu);
        return state_->entries.empty();
    }
    // As many running as may.
    bool full() const {
        std::lock_guard lock(state_->mu);
        return state_->running >= atOnce_;
    }

    // On a task of its own, or on this thread at once when `here` (work that
    // would not wait for anything).
    void start(std::function<T()> work, bool here = false) {
        auto e = std::make_shared<entry>();
        {
            std::lock_guard lock(state_->mu);
            state_->entries.push_back(e);
            ++state_->running;
        }
        auto run = [state = state_, e, work = std::move(work)] {
            T outcome = work();
            std::lock_guard lock(state->mu);
            e->outcome.emplace(std::move(outcome));
            --state->running;
            state->cv.notify_all();
        };
        if (here) return run();
        try {
            e->task = std::thread(run);
        } catch (const std::system_error&) {
            run();
        }
    }

    // Waits until the oldest task has ended (true) or, when `roomWanted`,
    // until another has ended and there is room for one more (false).
    bool waitOldest(bool roomWanted) {
        std::unique_lock lock(state_->mu);
        state_->cv.wait(lock, [&] {
            return (!state_->entries.empty() && state_->entries.front()->outcome) ||
                   (roomWanted && state_->running < atOnce_) || state_->entries.empty();
        });
        return !state_->entries.empty() && state_->entries.front()->outcome.has_value();
    }

    // The oldest task's outcome, waiting for it; the task is gone after.
    T takeOldest() {
        std::shared_ptr<entry> e;
        {
            std::unique_lock lock(state_->mu);
            state_->cv.wait(lock, [&] { return state_->entries.front()->outcome.has_value(); });
            e = state_->entries.front();
            state_->entries.pop_front();
        }
        if (e->task.joinable()) e->task.join();
        return std::move(*e->outcome);
    }

    // Every outcome not taken yet, in start order, once all have ended.
    std::vector<T> drain() {
        std::vector<T> out;
        while (!empty()) out.push_back(takeOldest());
        return out;
    }

private:
    struct entry {
        std::optional<T> outcome;
        std::thread task;
    };
    struct shared {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::shared_ptr<entry>> entries;
        std::size_t running = 0;
    };
    std::size_t atOnce_;
    std::shared_ptr<shared> state_ = std::make_shared<shared>();
};

}  // namespace ovelix
