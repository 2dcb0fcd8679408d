// Unix stream sockets as the controller's two sockets use them: one server
// task answering one connection at a time, and the client side's connect,
// read of one JSON value and write under deadlines. Every descriptor made
// here is close-on-exec and non-blocking.
//
// Module system (floor 1, beside base): includes only base and system.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ovelix::system {

using steadyClock = std::chrono::steady_clock;

Result<sockaddr_un> unixAddress(const std::string& path);

// The Go-style time-out error of a socket operation ("read unix PATH: i/o
// timeout"), with ETIMEDOUT as its cause.
Error socketTimedOut(std::string_view op, const std::string& path);

enum class waitResult { ready, timedOut, stopped, failed };

// Waits until fd is ready for `events`, the deadline passes or the stop
// descriptor (when >= 0) becomes readable.
waitResult waitFor(int fd, short events, steadyClock::time_point deadline, int stopFd);

// True when the stop descriptor is readable now.
bool stopRequested(int stopFd);

// Reads the first JSON value of a stream, as a stream decoder does: at most
// `limit` bytes are read (more counts as the end of the input), nothing after
// the value. An empty stream gives "EOF", a value cut short "unexpected EOF",
// a readable stop descriptor "server closed". With an idle limit, a sender
// that sends nothing for that long times out as at the deadline.
Result<std::string> readFirstValue(int fd, const std::string& path, steadyClock::time_point deadline,
                                   std::size_t limit, int stopFd,
                                   std::chrono::milliseconds idle = std::chrono::milliseconds::zero());

// True when the other end of a connected stream has closed it (not when it
// only shut down its sending side): nobody reads what would be sent.
bool peerGone(int fd);

Status writeAll(int fd, std::string_view data, const std::string& path, steadyClock::time_point deadline,
                int stopFd);

// A connected socket within the limit (a full backlog is tried again until
// then); "dial unix PATH: connect: ..." otherwise. The caller closes it.
Result<int> dialUnix(const std::string& path, std::chrono::milliseconds limit);

// Handles one accepted connection; the stop descriptor becomes readable when
// the server is being closed. Returning false ends the server task.
using connectionHandler = std::function<bool(int connection, int stopFd)>;

// Closes the listener, waits for the server task and removes the socket file.
using serverCloser = std::function<void()>;

// Replaces a stale file at the path, listens there with mode 0600 from the
// socket's first moment and starts the task that accepts one connection at
// a time, in order, and closes each after its handler.
Result<serverCloser> serveUnix(const std::string& path, connectionHandler handle);

}  // namespace ovelix::system
