// Sets TMPDIR (or unsets it, for nullopt) for one test and puts it back.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace ovelix::test {

struct tmpdirAs {
    std::optional<std::string> saved;
    explicit tmpdirAs(const std::optional<std::string>& value) {
        if (const char* t = std::getenv("TMPDIR")) saved = t;
        if (value)
            ::setenv("TMPDIR", value->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    ~tmpdirAs() {
        if (saved)
            ::setenv("TMPDIR", saved->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    tmpdirAs(const tmpdirAs&) = delete;
    tmpdirAs& operator=(const tmpdirAs&) = delete;
};

}  // namespace ovelix::test
