// The costs of the listener readiness poll: one pass reads the process's two
// TCP tables and, once a listening socket matches, its descriptor directory;
// the ports-in-use read covers the four socket tables of the namespace.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "runtime/process_registry.h"

namespace {

// A listening TCP socket of this process on an ephemeral loopback port.
struct listener {
    int fd = -1;
    std::uint16_t port = 0;
    listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
        ::listen(fd, 4);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~listener() { ::close(fd); }
};

void pollPassNotYetListening(benchmark::State& state) {
    listener l;
    std::uint16_t other = std::uint16_t(l.port == 65535 ? 1 : l.port + 1);
    for (auto _ : state) benchmark::DoNotOptimize(ovelix::runtime::processListensTCP(::getpid(), other));
}
BENCHMARK(pollPassNotYetListening);

void pollPassListening(benchmark::State& state) {
    listener l;
    for (auto _ : state) benchmark::DoNotOptimize(ovelix::runtime::processListensTCP(::getpid(), l.port));
}
BENCHMARK(pollPassListening);

void portsInUse(benchmark::State& state) {
    listener l;
    for (auto _ : state) benchmark::DoNotOptimize(ovelix::runtime::localPortsInUse());
}
BENCHMARK(portsInUse);

}  // namespace
