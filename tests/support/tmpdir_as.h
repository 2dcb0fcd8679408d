// TMPDIR for one test: set (or unset) and put back, or a fresh private
// directory that TMPDIR names while it lives.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace ovelix::test {

// Sets TMPDIR (or unsets it, for nullopt) and puts it back.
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

// A new directory /tmp/<prefix>XXXXXX as TMPDIR; removed with what it holds.
struct privateTmpdir {
    std::string path;
    std::optional<tmpdirAs> env;
    explicit privateTmpdir(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "XXXXXX";
        if (::mkdtemp(pattern.data())) path = pattern;
        env.emplace(path);
    }
    ~privateTmpdir() {
        env.reset();
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    privateTmpdir(const privateTmpdir&) = delete;
    privateTmpdir& operator=(const privateTmpdir&) = delete;
    std::string at(const std::string& name) const { return path + "/" + name; }
};

}  // namespace ovelix::test
