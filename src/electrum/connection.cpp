// The request loop and the reader thread of one connection.
#include "electrum/connection.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "electrum/request.h"
#include "util/json.h"
#include "util/log.h"

namespace quarvex::electrum {

namespace json = boost::json;

namespace {

// What one request line may make the reader build.
constexpr util::JsonLimits kRequestLimits{
    .max_values = kMaxLineValues, .max_top_elements = kMaxBatch, .map_large_blocks = true};

// The bytes of a refused line the log shows as numbers; beyond them its
// length is given.
constexpr size_t kShownBytes = 200;

// A request line at least this long is followed by a walk over the
// allocator's free lists that gives freed pages back (see
// release_freed_memory).
constexpr size_t kReleaseAfterBytes = size_t{1} << 20;

// Gives the pages the allocator keeps freed back to the system. The
// reply to a long request, and the node client's copies of a long
// broadcast, come from the allocator, whose arenas keep what is freed for
// the threads that freed it; the next client's threads may use other
// arenas, so that long requests on new connections would each leave their
// memory resident. The walk costs well under a millisecond beside the
// reading and parsing of the megabyte that asks for it.
void release_freed_memory() { ::malloc_trim(0); }

bool is_tls_hello(std::string_view line) {
  return line.size() >= 3 && line[0] == 0x16 && line[1] == 0x03 && line[2] == 0x01;
}

// "[22, 3, 1, ...]": the bytes of a refused line, as the log shows them
// (the first kShownBytes of a longer one, then its length).
std::string decimal_bytes(const std::vector<json::string>& line, size_t bytes) {
  std::string out = "[";
  size_t shown = 0;
  for (const json::string& piece : line) {
    for (char c : piece) {
      if (shown == kShownBytes) return out + fmt::format(", ...] ({} bytes)", bytes);
      if (shown++ > 0) out += ", ";
      out += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(c)));
    }
  }
  return out + "]";
}

}  // namespace

std::shared_ptr<RpcStats> RpcStats::register_metrics(const Metrics& metrics) {
  auto stats = std::make_shared<RpcStats>();
  stats->latency = metrics.histogram_vec({"electrum_rpc", "Electrum RPC latency (seconds)"}, {"method"});
  stats->clients = metrics.gauge({"electrum_clients", "# of Electrum clients"});
  stats->subscriptions = metrics.gauge({"electrum_subscriptions", "# of Electrum subscriptions"});
  return stats;
}

void ClientSocket::shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  // Shutdown acts on the socket and not just on this descriptor, so it also ends a read on the
  // duplicate that the reader thread holds.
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
      query_(std::move(p.query)),
      budget_(std::make_shared<RequestBudget>(kQueueBytes)) {}

void Connection::run(MessageReceiver queue_in) {
  std::optional<MessageReceiver> queue(std::move(queue_in));
  stats_->clients->inc();
  if (rpc_logging_.enabled) log_rpc_event({{"event", "connection_established"}});

  Status result = start_reader();
  if (result) result = serve(*queue);

  // Dropping the receiving end first makes every later send to this queue
  // fail, and closing the budget every later take, so nobody blocks on a
  // connection that is going away.
  queue.reset();
  budget_->close();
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
  auto reader = util::try_spawn_named_thread("reader", [this, dup, sender, budget = budget_] {
    try {
      util::Fd fd(dup);
      Status st;
      {
        util::LineReader reader(fd.get(), kMaxLineBytes);
        st = read_requests(reader, sender, budget);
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

Status Connection::read_requests(util::LineReader& reader, const MessageSender& sender,
                                 const std::shared_ptr<RequestBudget>& budget) {
  for (;;) {
    std::vector<json::string> line;
    Result<bool> read = true;
    try {
      read = reader.read_pieces(line);
    } catch (const std::bad_alloc&) {
      // No memory for this client's line: it is dropped, not the server.
      return Error("invalid request - no memory left for the line");
    }
    if (!read) {
      // An over-long line is malformed input, like a line that is not
      // UTF-8, rather than a failure of the read.
      if (reader.too_long()) {
        return Error(fmt::format("invalid request - line longer than {} bytes", kMaxLineBytes));
      }
      return Error(ErrorKind::msg("failed to read a request"), read.take_error());
    }
    if (!*read) return ok_status();
    size_t bytes = 0;
    for (const json::string& piece : line) bytes += piece.size();
    if (is_tls_hello(line.front())) {
      return Error(fmt::format("invalid request - maybe SSL-encrypted data?: {}", decimal_bytes(line, bytes)));
    }
    for (const json::string& piece : line) {
      if (!util::valid_utf8(piece)) return Error("invalid UTF8: invalid utf-8 sequence");
    }
    // Waits while the lines held already would take the connection past
    // its bound: the client's next bytes stay in the socket meanwhile.
    if (!budget->take(bytes)) return Error("channel closed");
    if (Status st = sender.send(Message::request(std::move(line), bytes, Charge(budget, bytes))); !st) {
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
    try {
      if (msg->kind == Message::Kind::Done) return ok_status();
      const size_t bytes = msg->bytes;
      Status st = msg->kind == Message::Kind::Request ? handle_line(std::move(*msg)) : send_refresh();
      if (bytes >= kReleaseAfterBytes) release_freed_memory();
      if (!st) return st;
    } catch (const std::bad_alloc&) {
      // No memory left for what this client asked: the connection ends,
      // not the process.
      return Error("no memory left to answer the client");
    }
  }
}

Status Connection::send_refresh() {
  auto notifications = refresh_subscriptions();
  if (!notifications) return notifications.take_error();
  return send_values(*notifications);
}

Status Connection::handle_line(Message request) {
  util::JsonReader reader(kRequestLimits);
  // Each piece is freed once read, so the line and the value made of it
  // are not both held whole.
  for (json::string& piece : request.line) {
    const bool going = reader.write(piece);
    piece.clear();
    piece.shrink_to_fit();
    if (!going) break;
  }
  request.line.clear();
  auto parsed = reader.finish();
  if (!parsed) return Error(ErrorKind::msg("invalid JSON format"), parsed.take_error());
  return answer(std::move(*parsed));
}

Status Connection::answer(util::ParsedJson parsed) {
  if (json::array* batch = parsed.value.if_array()) {
    // The reader built only the first kMaxBatch elements of a longer
    // array, and counted the rest.
    if (parsed.top_elements > kMaxBatch) {
      return Error(fmt::format("Too many elements in batch requests {} max:{}", parsed.top_elements, kMaxBatch));
    }
    // Every reply is made before the line is, which then gets its room at
    // once: the replies to a batch can be as long as the batch.
    std::vector<json::string> replies;
    replies.reserve(batch->size());
    size_t bytes = 3 + batch->size();  // the brackets, the commas and the line's end
    for (json::value& request : *batch) {
      auto reply = handle_value(std::move(request));
      if (!reply) return reply.take_error();
      bytes += reply->size();
      replies.push_back(std::move(*reply));
    }
    batch->clear();
    json::string line(util::large_block_storage());
    line.reserve(bytes);
    line.push_back('[');
    for (json::string& reply : replies) {
      if (line.size() > 1) line.push_back(',');
      line.append(reply);
      reply.clear();
      reply.shrink_to_fit();
    }
    line.push_back(']');
    return send_line(std::move(line));
  }
  auto reply = handle_value(std::move(parsed.value));
  if (!reply) return reply.take_error();
  return send_line(std::move(*reply));
}

Status Connection::send_values(std::span<const json::value> values) {
  for (const json::value& v : values) {
    json::string line;
    util::append_json(line, v);
    if (Status st = send_line(std::move(line)); !st) return st;
  }
  return ok_status();
}

Status Connection::send_line(json::string line) {
  line.push_back('\n');
  if (int err = util::write_all(stream_->fd(), line); err != 0) {
    line.pop_back();
    return Error(ErrorKind::msg(fmt::format("failed to send {}", util::log::outside(line))), util::os_error(err));
  }
  return ok_status();
}

}  // namespace quarvex::electrum
