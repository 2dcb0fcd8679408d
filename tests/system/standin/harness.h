// Running the stand-in proxy core (and other helpers) as real processes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace standin {

inline const std::string standinPath = std::string(OVELIX_TESTBED_DIR) + "/sing-box/sing-box";

// A private temporary directory, removed with everything in it.
struct tempDir {
    tempDir();
    ~tempDir();
    tempDir(const tempDir&) = delete;
    tempDir& operator=(const tempDir&) = delete;
    std::filesystem::path path;
    std::string file(const std::string& name) const { return (path / name).string(); }
};

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

struct finished {
    int status = -1;  // exit status, or 128+signal
    std::string output;  // standard output and standard error together
};

// Runs argv to completion (killed after 20 s), extra "K=V" entries added to the environment.
finished runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// A child running in the background; killed and reaped on destruction.
struct child {
    child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
    ~child();
    child(const child&) = delete;
    child& operator=(const child&) = delete;
    // Sends sig and waits (at most 10 s, then SIGKILL) for the exit; returns the status.
    int stop(int sig);
    // Waits at most 10 s for an exit by itself; -1 when still running (it is then left running).
    int waitExit(double seconds = 10);
    bool running();
    std::string output();  // what it wrote so far
    pid_t pid = -1;
    int status = -1;
    std::string logPath;
};

// Polls until pred() holds, at most `seconds`; returns the last value of pred().
bool pollUntil(const std::function<bool()>& pred, double seconds = 10);

// The JSON lines of an event log (missing file: none).
std::vector<nlohmann::json> events(const std::string& path);
std::vector<nlohmann::json> eventsOf(const std::string& path, const std::string& kind);

// Whether the process pid holds a listening TCP socket on port.
bool listensTCP(pid_t pid, int port);

}  // namespace standin
