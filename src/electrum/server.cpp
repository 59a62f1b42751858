#include "electrum/server.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "electrum/connection.h"
#include "util/socket.h"

namespace quarvex::electrum {

namespace {

constexpr int kListenBacklog = 511;
// After an accept failure for want of a resource (no descriptor left), so
// that the acceptor does not spin while the condition lasts.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

struct Accepted {
  util::Fd socket;
  util::SocketAddr addr;
};
// An accepted connection, or nullopt: stop accepting.
using AcceptedItem = std::optional<Accepted>;

struct QueueEntry {
  MessageSender sender;
  std::shared_ptr<ClientSocket> socket;
  std::string addr;
};

// The queues of all connections in accept order, shared by the "rpc" and
// "notification" threads. An entry leaves only when the notification
// thread finds its queue closed.
struct Senders {
  std::mutex mu;
  std::vector<QueueEntry> list;  // protected by mu
};

struct Peer {
  std::thread thread;
  std::shared_ptr<ClientSocket> socket;
  std::string addr;
};

void cut_off(ClientSocket& socket, const std::string& addr) {
  spdlog::debug("[{}] still open at the end of the stop's grace period: shutting it down", addr);
  socket.shutdown();
}

std::string thread_id_text(std::thread::id id) {
  std::ostringstream s;
  s << id;
  return s.str();
}

// Listening happens after start-up has returned, so a failure here cannot
// take start-up's error path; without its socket the server is useless,
// and the process ends as a failed bind does.
[[noreturn]] void die_with(std::string_view what, int err) {
  util::die(fmt::format("{}: {}", what, std::strerror(err)));
}

void run_acceptor(const util::Sender<AcceptedItem>& accepted, const util::SocketAddr& addr) {
  util::Fd listener(util::create_socket(addr));
  if (Status st = util::listen_socket(listener.get(), kListenBacklog); !st) {
    util::die(fmt::format("{}: {}", st.error().display(), st.error().cause()->display()));
  }
  int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    die_with("cannot set nonblocking to false", errno);
  }
  spdlog::info("Electrum RPC server running on {}", addr.to_string());
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // Blocking and close-on-exec from the start.
    int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      // One client that cannot be taken (no descriptor or memory left, or
      // gone before we took it) never ends the server.
      spdlog::warn("failed to accept an Electrum connection: {}", std::strerror(errno));
      if (errno != ECONNABORTED) std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    Accepted item{util::Fd(fd), util::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&peer), len)};
    // Once the server thread has ended nobody receives: the failed send
    // drops the item, which closes the socket.
    (void)accepted.send(std::move(item));
  }
}

void run_notifier(const util::Receiver<Notification>& notifications, const util::Sender<AcceptedItem>& accepted,
                  Senders& senders) {
  for (;;) {
    // Never the end: the RPC handle keeps a sender for the life of the process.
    std::optional<Notification> n = notifications.recv();
    if (!n) return;
    std::lock_guard<std::mutex> lock(senders.mu);
    switch (*n) {
      case Notification::Update:
        // A full queue misses this update (its next refresh reports the
        // current state); a closed one leaves the list.
        std::erase_if(senders.list, [](const QueueEntry& e) {
          const util::SendStatus st = e.sender.try_send(Message::periodic_update());
          if (st == util::SendStatus::Full) spdlog::debug("[{}] misses an update: its queue is full", e.addr);
          return st == util::SendStatus::Disconnected;
        });
        break;
      case Notification::Shutdown:
        if (!accepted.send(std::nullopt)) fatal("failed to send the Electrum stop to the server thread");
        break;
    }
  }
}

// The closing steps of the server thread: Done to every queue, then every
// peer joined. A peer that cannot take its Done in time (its queue stays
// full) or does not end in time (it is blocked writing to a client that
// reads nothing) has its socket shut down, which makes its writes fail and
// ends it.
void close_connections(Senders& senders, std::map<std::thread::id, Peer>& threads,
                       const util::Receiver<std::thread::id>& finished) {
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  {
    std::lock_guard<std::mutex> lock(senders.mu);
    for (QueueEntry& e : senders.list) {
      if (e.sender.send_until(Message::done(), deadline) == util::SendStatus::Full) {
        cut_off(*e.socket, e.addr);
        (void)e.sender.send(Message::done());
      }
    }
  }
  while (!threads.empty()) {
    auto r = finished.recv_until(deadline);
    if (r.status == util::RecvStatus::Ok) {
      auto it = threads.find(*r.value);
      if (it == threads.end()) continue;
      spdlog::trace("joining {}", thread_id_text(it->first));
      it->second.thread.join();
      threads.erase(it);
      continue;
    }
    for (auto& [id, peer] : threads) cut_off(*peer.socket, peer.addr);
    for (auto& [id, peer] : threads) {
      spdlog::trace("joining {}", thread_id_text(id));
      peer.thread.join();
    }
    threads.clear();
  }
}

struct ServerArgs {
  util::Receiver<Notification> notification_rx;
  util::Sender<Notification> notification_tx;
  std::shared_ptr<const Config> config;
  std::shared_ptr<const new_index::Query> query;
  std::shared_ptr<RpcStats> stats;
  std::shared_ptr<util::Salt> salt;
  size_t max_connections = 0;
};

void run_server(const ServerArgs& args) {
  const Config& config = *args.config;
  auto accepted_channel = util::Channel<AcceptedItem>::unbounded();
  // The receiving end exists before the acceptor does: a send to a channel
  // without one fails, and the client accepted would be dropped.
  const util::Receiver<AcceptedItem> accepted = accepted_channel.receiver();
  auto senders = std::make_shared<Senders>();
  util::spawn_named_thread("acceptor", [tx = accepted_channel.sender(), addr = config.electrum_rpc_addr] {
    run_acceptor(tx, addr);
  }).detach();
  util::spawn_named_thread("notification", [rx = args.notification_rx, keep = args.notification_tx,
                                            tx = accepted_channel.sender(), senders] {
    run_notifier(rx, tx, *senders);
  }).detach();

  std::map<std::thread::id, Peer> threads;
  auto finished_channel = util::Channel<std::thread::id>::unbounded();
  const util::Receiver<std::thread::id> finished = finished_channel.receiver();
  const util::Sender<std::thread::id> finished_tx = finished_channel.sender();

  // Finished peers are joined without waiting, under the address of the
  // connection just accepted.
  auto join_finished = [&](const std::string& addr_text) {
    for (auto r = finished.try_recv(); r.status == util::RecvStatus::Ok; r = finished.try_recv()) {
      auto it = threads.find(*r.value);
      if (it == threads.end()) continue;
      spdlog::trace("[{}] joining {}", addr_text, thread_id_text(it->first));
      it->second.thread.join();
      threads.erase(it);
    }
  };

  for (;;) {
    std::optional<AcceptedItem> item = accepted.recv();
    if (!item || !*item) break;
    Accepted conn = std::move(**item);
    const std::string addr_text = conn.addr.to_string();
    if (threads.size() >= args.max_connections) join_finished(addr_text);
    if (threads.size() >= args.max_connections) {
      // The threads a connection would take are those the index updates
      // and the other servers need; the client is told by the close.
      spdlog::warn("[{}] closing the connection: {} Electrum connections are open, as many as the thread limits "
                   "leave room for",
                   addr_text, threads.size());
      continue;
    }
    auto queue = util::Channel<Message>::bounded(kQueueCapacity);
    auto socket = std::make_shared<ClientSocket>(std::move(conn.socket));
    {
      std::lock_guard<std::mutex> lock(senders->mu);
      senders->list.push_back(QueueEntry{queue.sender(), socket, addr_text});
    }
    ConnectionParams params{.own_sender = queue.sender(),
                            .addr = conn.addr,
                            .stats = args.stats,
                            .salt = args.salt->get(),
                            .txs_limit = config.electrum_txs_limit,
                            .stream = socket,
                            .rpc_logging = config.rpc_logging,
                            .banner = config.electrum_banner,
                            .query = args.query};
    std::optional<std::thread> peer = util::try_spawn_named_thread(
        "peer", [params = std::move(params), rx = queue.receiver(), finished_tx]() mutable {
          try {
            const std::string addr = params.addr.to_string();
            spdlog::info("[{}] connected peer", addr);
            {
              Connection connection(std::move(params));
              connection.run(std::move(rx));
            }
            spdlog::info("[{}] disconnected peer", addr);
            // The server thread may be gone already; nothing to tell then.
            (void)finished_tx.send(std::this_thread::get_id());
          } catch (const std::exception& e) {
            fatal(fmt::format("Electrum peer thread failed: {}", e.what()));
          }
        });
    if (!peer) {
      // A client we cannot give a thread is closed; the server goes on.
      spdlog::error("[{}] closing the connection: no thread for it", addr_text);
      {
        std::lock_guard<std::mutex> lock(senders->mu);
        std::erase_if(senders->list, [&](const QueueEntry& e) { return e.socket == socket; });
      }
      socket->close();
      continue;
    }
    const std::thread::id peer_id = peer->get_id();
    spdlog::trace("[{}] spawned {}", addr_text, thread_id_text(peer_id));
    threads.emplace(peer_id, Peer{std::move(*peer), socket, addr_text});

    join_finished(addr_text);
  }

  if (spdlog::should_log(spdlog::level::trace)) {
    std::lock_guard<std::mutex> lock(senders->mu);
    spdlog::trace("closing {} RPC connections", senders->list.size());
  }
  close_connections(*senders, threads, finished);
  spdlog::trace("RPC connections are closed");
}

}  // namespace

size_t connection_bound(size_t room, size_t reserved) { return room > reserved ? (room - reserved) / 2 : 0; }

std::unique_ptr<RPC> RPC::start(std::shared_ptr<const Config> config, std::shared_ptr<const new_index::Query> query,
                                const Metrics& metrics, std::shared_ptr<util::Salt> salt, size_t max_connections) {
  auto stats = RpcStats::register_metrics(metrics);
  auto channel = util::Channel<Notification>::unbounded();
  ServerArgs args{.notification_rx = channel.receiver(),
                  .notification_tx = channel.sender(),
                  .config = std::move(config),
                  .query = std::move(query),
                  .stats = std::move(stats),
                  .salt = std::move(salt),
                  .max_connections = max_connections};
  std::thread server = util::spawn_named_thread("rpc", [args = std::move(args)] { run_server(args); });
  return std::unique_ptr<RPC>(new RPC(channel.sender(), std::move(server)));
}

RPC::~RPC() {
  spdlog::trace("stop accepting new RPCs");
  if (!notification_.send(Notification::Shutdown)) fatal("failed to send the Electrum shutdown notification");
  server_.join();
  spdlog::trace("RPC server is stopped");
}

void RPC::send_periodic() const {
  if (!notification_.send(Notification::Update)) fatal("failed to send the Electrum update notification");
}

}  // namespace quarvex::electrum
