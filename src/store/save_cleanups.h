// Inside the save pipeline only: the clean-ups of the PPP stages one save
// makes (its staging and, after a failure, the staging back), run last-first
// on every way out of the save.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace ovelix::store {

struct saveCleanups {
    std::vector<std::function<void()>> steps;
    saveCleanups() = default;
    saveCleanups(const saveCleanups&) = delete;
    saveCleanups& operator=(const saveCleanups&) = delete;
    void add(std::function<void()> f) { steps.push_back(std::move(f)); }
    ~saveCleanups() {
        while (!steps.empty()) {
            auto f = std::move(steps.back());
            steps.pop_back();
            if (f) f();
        }
    }
};

}  // namespace ovelix::store
