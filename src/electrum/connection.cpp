// The request loop and the reader thread of one connection.
#include "electrum/connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "electrum/request.h"
#include "util/json.h"

namespace quarvex::electrum {

namespace json = boost::json;

namespace {

bool is_tls_hello(const std::string& line) {
  return line.size() >= 3 && line[0] == 0x16 && line[1] == 0x03 && line[2] == 0x01;
}

// "[22, 3, 1, ...]": the bytes of a refused line, as the log shows them.
std::string decimal_bytes(const std::string& line) {
  std::string out = "[";
  for (size_t i = 0; i < line.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(line[i])));
  }
  out += "]";
  return out;
}

}  // namespace

std::string Message::debug() const {
  switch (kind) {
    case Kind::Request: return "Request(" + debug_quote(line) + ")";
    case Kind::PeriodicUpdate: return "PeriodicUpdate";
    case Kind::Done: return "Done";
  }
  return "Done";
}

std::shared_ptr<RpcStats> RpcStats::register_metrics(const Metrics& metrics) {
  auto stats = std::make_shared<RpcStats>();
  stats->latency = metrics.histogram_vec({"electrum_rpc", "Electrum RPC latency (seconds)"}, {"method"});
  stats->clients = metrics.gauge({"electrum_clients", "# of Electrum clients"});
  stats->subscriptions = metrics.gauge({"electrum_subscriptions", "# of Electrum subscriptions"});
  return stats;
}

void ClientSocket::shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

void ClientSocket::close() {
  std::lock_guard<std::mutex> lock(mu_);
  fd_.reset();
}

Connection::Connection(ConnectionParams p)
    : own_sender_(std::move(p.own_sender)),
      addr_(p.addr),
      stats_(std::move(p.stats)),
      salt_(std::move(p.salt)),
      txs_limit_(p.txs_limit),
      stream_(std::move(p.stream)),
      rpc_logging_(p.rpc_logging),
      banner_(std::move(p.banner)),
      query_(std::move(p.query)) {}

void Connection::run(MessageReceiver queue_in) {
  std::optional<MessageReceiver> queue(std::move(queue_in));
  stats_->clients->inc();
  if (rpc_logging_.enabled) log_rpc_event({{"event", "connection_established"}});

  Status result = start_reader();
  if (result) result = serve(*queue);

  // Dropping the receiving end first makes every later send to this queue
  // fail, so nobody blocks on a connection that is going away.
  queue.reset();
  if (!result) spdlog::error("[{}] connection handling failed: {}", addr_.to_string(), chain_text(result.error()));
  stats_->clients->dec();
  stats_->subscriptions->sub(static_cast<int64_t>(statuses_.size()));
  spdlog::debug("[{}] shutting down connection", addr_.to_string());
  if (rpc_logging_.enabled) log_rpc_event({{"event", "connection_closed"}});
  // Ends the reader's read when the loop ended on our side.
  stream_->shutdown();
  if (reader_.joinable()) reader_.join();
  if (!reader_result_) spdlog::error("[{}] receiver failed: {}", addr_.to_string(), reader_result_.error().display());
  stream_->close();
}

Status Connection::start_reader() {
  int dup = ::fcntl(stream_->fd(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    // One client without a reader is closed; the server goes on.
    return Error(ErrorKind::msg("failed to duplicate the client socket"), util::os_error(errno));
  }
  MessageSender sender = own_sender_;
  auto reader = util::try_spawn_named_thread("reader", [this, dup, sender] {
    try {
      util::Fd fd(dup);
      Status st;
      {
        util::LineReader reader(fd.get(), kMaxLineBytes);
        st = read_requests(reader, sender);
      }
      fd.reset();
      if (!sender.send(Message::done())) {
        spdlog::warn("failed closing channel: {}", "sending on a closed channel");
      }
      reader_result_ = std::move(st);
    } catch (const std::exception& e) {
      fatal(fmt::format("receiver panicked: {}", e.what()));
    }
  });
  if (!reader) {
    ::close(dup);
    return Error("failed to start the reader thread");
  }
  reader_ = std::move(*reader);
  return ok_status();
}

Status Connection::read_requests(util::LineReader& reader, const MessageSender& sender) {
  for (;;) {
    auto line = reader.read_line();
    if (!line) {
      // An over-long line is malformed input, like a line that is not
      // UTF-8, rather than a failure of the read.
      if (reader.too_long()) {
        return Error(fmt::format("invalid request - line longer than {} bytes", kMaxLineBytes));
      }
      return Error(ErrorKind::msg("failed to read a request"), line.take_error());
    }
    if (!line->has_value()) return ok_status();
    std::string& text = **line;
    if (is_tls_hello(text)) {
      return Error(fmt::format("invalid request - maybe SSL-encrypted data?: {}", decimal_bytes(text)));
    }
    if (!util::valid_utf8(text)) return Error("invalid UTF8: invalid utf-8 sequence");
    if (Status st = sender.send(Message::request(std::move(text))); !st) {
      return Error(ErrorKind::msg("channel closed"), st.take_error());
    }
  }
}

Status Connection::serve(const MessageReceiver& queue) {
  for (;;) {
    // own_sender_ keeps the queue connected, so this never sees the end.
    std::optional<Message> msg = queue.recv();
    if (!msg) return ok_status();
    if (spdlog::should_log(spdlog::level::trace)) spdlog::trace("RPC {}", msg->debug());
    switch (msg->kind) {
      case Message::Kind::Request:
        if (Status st = handle_line(msg->line); !st) return st;
        break;
      case Message::Kind::PeriodicUpdate: {
        auto notifications = refresh_subscriptions();
        if (!notifications) return notifications.take_error();
        if (Status st = send_values(*notifications); !st) return st;
        break;
      }
      case Message::Kind::Done:
        return ok_status();
    }
  }
}

Status Connection::handle_line(const std::string& line) {
  auto parsed = util::parse_json(line);
  if (!parsed) return Error(ErrorKind::msg("invalid JSON format"), parsed.take_error());
  if (json::array* batch = parsed->if_array()) {
    if (batch->size() > kMaxBatch) {
      return Error(fmt::format("Too many elements in batch requests {} max:{}", batch->size(), kMaxBatch));
    }
    std::string replies = "[";
    for (json::value& request : *batch) {
      auto reply = handle_value(std::move(request));
      if (!reply) return reply.take_error();
      if (replies.size() > 1) replies.push_back(',');
      replies += *reply;
    }
    replies.push_back(']');
    return send_line(std::move(replies));
  }
  auto reply = handle_value(std::move(*parsed));
  if (!reply) return reply.take_error();
  return send_line(std::move(*reply));
}

Status Connection::send_values(std::span<const json::value> values) {
  for (const json::value& v : values) {
    if (Status st = send_line(util::to_compact_json(v)); !st) return st;
  }
  return ok_status();
}

Status Connection::send_line(std::string line) {
  line.push_back('\n');
  if (int err = util::write_all(stream_->fd(), line); err != 0) {
    line.pop_back();
    return Error(ErrorKind::msg(fmt::format("failed to send {}", line)), util::os_error(err));
  }
  return ok_status();
}

}  // namespace quarvex::electrum
