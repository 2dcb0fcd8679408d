// Clean-ups of one operation (the PPP stages of a save, what a probe set up),
// registered where each thing is made and run last-first on every way out.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace ovelix::store {

struct cleanupStack {
    std::vector<std::function<void()>> steps;
    cleanupStack() = default;
    cleanupStack(const cleanupStack&) = delete;
    cleanupStack& operator=(const cleanupStack&) = delete;
    void add(std::function<void()> f) { steps.push_back(std::move(f)); }
    ~cleanupStack() {
        while (!steps.empty()) {
            auto f = std::move(steps.back());
            steps.pop_back();
            if (f) f();
        }
    }
};

}  // namespace ovelix::store
