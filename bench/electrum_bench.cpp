// The Electrum server's connection costs, over loopback in one process:
//   - resident memory per idle connected client (QV_BENCH_IDLE_CLIENTS
//     clients, default 1000, each answered once and then left idle);
//   - requests per second of pipelined "server.ping" over
//     QV_BENCH_PIPE_CLIENTS clients (default 100), each writing
//     QV_BENCH_PIPE_REQUESTS requests (default 2000) at once and reading
//     the replies.
// The methods over the index and the notification fan-out need the query
// layer and are not measured here. Prints one figure per line.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "config.h"
#include "electrum/server.h"
#include "metrics.h"
#include "util/mod.h"
// The tests' loopback helpers.
#include "../tests/electrum/client.h"

namespace {

using namespace quarvex;

size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// Resident set size in bytes.
size_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

int connect_to(uint16_t port) {
  int fd = electrum::testing::connect_loopback(port);
  if (fd < 0) {
    std::fprintf(stderr, "cannot connect to the server\n");
    std::exit(1);
  }
  return fd;
}

void send_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) std::exit(1);
    off += static_cast<size_t>(n);
  }
}

// Reads until `lines` newlines have arrived.
void read_lines(int fd, size_t lines) {
  char buf[65536];
  while (lines > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) std::exit(1);
    for (ssize_t i = 0; i < n; ++i) lines -= buf[i] == '\n';
  }
}

const std::string kPing = "{\"id\":1,\"method\":\"server.ping\"}\n";

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::err);
  const size_t idle_clients = env_size("QV_BENCH_IDLE_CLIENTS", 1000);
  const size_t pipe_clients = env_size("QV_BENCH_PIPE_CLIENTS", 100);
  const size_t pipe_requests = env_size("QV_BENCH_PIPE_REQUESTS", 2000);

  const uint16_t port = electrum::testing::free_port();
  auto config = std::make_shared<Config>();
  config->electrum_rpc_addr = electrum::testing::loopback(port);
  Metrics metrics(util::SocketAddr{});
  auto rpc = electrum::RPC::start(config, nullptr, metrics, std::make_shared<util::Salt>());
  {
    int warm = connect_to(port);
    send_all(warm, kPing);
    read_lines(warm, 1);
    ::close(warm);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // Idle clients: each answered once, so its threads have run.
  const size_t before = rss_bytes();
  std::vector<int> idle;
  for (size_t i = 0; i < idle_clients; ++i) {
    idle.push_back(connect_to(port));
    send_all(idle.back(), kPing);
  }
  for (int fd : idle) read_lines(fd, 1);
  const size_t after = rss_bytes();
  std::printf("idle clients: %zu\n", idle_clients);
  std::printf("rss per idle client: %.1f KiB\n",
              static_cast<double>(after > before ? after - before : 0) / 1024.0 / static_cast<double>(idle_clients));
  for (int fd : idle) ::close(fd);

  // Pipelined pings.
  std::string batch;
  for (size_t i = 0; i < pipe_requests; ++i) batch += kPing;
  std::vector<int> pipes;
  for (size_t i = 0; i < pipe_clients; ++i) pipes.push_back(connect_to(port));
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int fd : pipes) {
    workers.emplace_back([fd, &batch, pipe_requests] {
      std::thread writer([fd, &batch] { send_all(fd, batch); });
      read_lines(fd, pipe_requests);
      writer.join();
    });
  }
  for (auto& w : workers) w.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double total = static_cast<double>(pipe_clients * pipe_requests);
  std::printf("pipelined server.ping: %zu clients x %zu requests in %.3f s: %.0f requests/s\n", pipe_clients,
              pipe_requests, secs, total / secs);
  for (int fd : pipes) ::close(fd);
  std::printf("processors online: %ld\n", ::sysconf(_SC_NPROCESSORS_ONLN));
  util::exit_process(0);
}
