// A private temporary directory for one test, named by TMPDIR while the test
// runs (where the upload staging files and work directories go), removed
// with everything in it afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/tmpdir_as.h"

namespace ovelix::test {

struct stagingDir {
    std::string path;
    std::optional<tmpdirAs> env;
    stagingDir() {
        char t[] = "/tmp/ov-staging-test.XXXXXX";
        path = ::mkdtemp(t);
        env.emplace(path);
    }
    ~stagingDir() {
        env.reset();
        std::filesystem::remove_all(path);
    }
    stagingDir(const stagingDir&) = delete;
    stagingDir& operator=(const stagingDir&) = delete;
    // The staging file of an upload key, and any other name in the directory.
    std::string staging(const std::string& key) const { return path + "/ovelix-upload-" + key; }
    std::string at(const std::string& name) const { return path + "/" + name; }
};

}  // namespace ovelix::test
