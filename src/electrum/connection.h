// One Electrum client connection: the request loop on the connection's
// own ("peer") thread, the "reader" thread that cuts the socket's bytes
// into lines, and the per-request handling.
//
// Wire format: one JSON text per line in each direction. A line holds one
// request object or a batch (an array of at most 20 of them, answered by
// one array on one line). A line that cannot be handled (not JSON, not
// UTF-8, the start of a TLS handshake, longer than kMaxLineBytes, of more
// than kMaxLineValues values, a refused request or a method that is not
// offered) closes the connection without a reply; a method that fails
// gets an error reply and the connection goes on.
//
// Memory: a line costs a small multiple of its length whatever its shape.
// It is read in pieces, freed as they are parsed; a batch's elements past
// kMaxBatch are only counted; the event log writes ids and parameters
// straight from the request; long pieces, values and replies are mapped
// from the system and given back when freed (util::large_block_storage).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "bitcoin/hash.h"
#include "chain.h"
#include "config.h"
#include "errors.h"
#include "electrum/queue.h"
#include "metrics.h"
#include "util/channel.h"
#include "util/json.h"
#include "util/mod.h"
#include "util/socket.h"

namespace quarvex::new_index {
class Query;
}

namespace quarvex::electrum {

// Requests per batch line; a longer batch closes the connection.
inline constexpr size_t kMaxBatch = 20;
// JSON values one request line may hold, batch elements beyond kMaxBatch
// not counted (they are not built): far above any valid request (a
// broadcast of the largest transaction is one string), short of letting
// a line of small values cost many times its size.
inline constexpr size_t kMaxLineValues = 100000;

// The offered methods; each has a latency slot of that index, and the
// periodic update the one after them.
inline constexpr size_t kMethodCount = 20;
inline constexpr size_t kPeriodicUpdateSlot = kMethodCount;

// The Electrum metrics, registered once per server and shared by every
// connection; updated atomically from any thread.
struct RpcStats {
  std::shared_ptr<metrics::HistogramVec> latency;  // electrum_rpc{method}
  std::shared_ptr<metrics::Gauge> clients;         // request loops running
  std::shared_ptr<metrics::Gauge> subscriptions;   // entries of all status maps

  // The latency member of `name`, whose slot it is. The family is asked
  // once per slot, on the slot's first use (so a method never called shows
  // no series): asking it per request builds a key and takes its lock.
  metrics::Histogram& method_latency(size_t slot, std::string_view name) const {
    return latency_members.get(*latency, slot, name);
  }
  metrics::KeptHistograms<kMethodCount + 1> latency_members;

  // Registers electrum_rpc, electrum_clients and electrum_subscriptions, in
  // that order. Call once per registry.
  static std::shared_ptr<RpcStats> register_metrics(const Metrics& metrics);
};

// The accepted socket of one client. Its peer thread writes to it and
// closes it when the connection ends; the server thread may shut it down
// from outside at the stop, so that a peer blocked writing to a client that
// reads nothing returns. Shutdown and close are serialised, so a shutdown
// never reaches a descriptor number that was closed and reused meanwhile.
class ClientSocket {
 public:
  explicit ClientSocket(util::Fd fd) : fd_(std::move(fd)) {}
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  // The descriptor, for the owning peer thread's own calls only.
  int fd() const { return fd_.get(); }
  // Shuts the socket down in both directions; nothing once it is closed.
  // Failures are ignored. Any thread.
  void shutdown();
  // Closes the descriptor. Owning peer thread only.
  void close();

 private:
  mutable std::mutex mu_;
  util::Fd fd_;  // closed under mu_ by the owner, which alone reads it unlocked
};

// What a method answers: a JSON value, or the compact text of one that the
// method wrote itself and the reply takes as it is. A long list is written
// straight to text: building it as a value first costs several times the
// writing, on the path of the most frequent large replies.
struct Answer {
  Answer(boost::json::value v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  // `json`: compact text as util::append_json writes it (keys in order).
  static Answer written(std::string json) {
    Answer a{boost::json::value()};
    a.text = std::move(json);
    return a;
  }

  boost::json::value value;         // the answer, unless text is set
  std::optional<std::string> text;  // the answer's text, when written by the method
};

// What the server thread hands a new connection; built with designated
// initialisers, so that no field is given in the place of another.
struct ConnectionParams {
  MessageSender own_sender;  // a sending end of the connection's own queue
  util::SocketAddr addr;     // the client's address, as accept gave it
  std::shared_ptr<RpcStats> stats;
  std::string salt;  // copy of the process salt at accept (event log only)
  uint64_t txs_limit = 500;
  std::shared_ptr<ClientSocket> stream;
  config::RpcLogging rpc_logging;
  std::string banner;  // the text of "server.banner"
  // The shared query layer. Null only where no method that reads the
  // system is called (tests of the transport alone).
  std::shared_ptr<const new_index::Query> query;
};

// The state of one connection, owned by its peer thread; nothing in it is
// shared with other threads except through the members' own handles.
class Connection {
 public:
  explicit Connection(ConnectionParams params);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The request loop: counts the client, starts the reader, answers every
  // message of `queue` until Done, a refused line, a failed refresh or a
  // failed write; then closes the socket and joins the reader. Call once;
  // returns when the connection is closed.
  void run(MessageReceiver queue);

  // One parsed request object to the compact text of its reply (a success
  // or an error reply; request.cpp). Fails only when the request is refused ("invalid
  // command: {}") or its method is not offered ("unknown method {} {}"):
  // the connection must then close.
  // The reply is made in util::large_block_storage(), so that a long one
  // gives its memory back once written.
  [[nodiscard]] Result<boost::json::string> handle_value(boost::json::value request);

  // Writes each value as one compact line, in order; one write per line.
  // The first failure stops with "failed to send {}" (cause: the I/O error).
  [[nodiscard]] Status send_values(std::span<const boost::json::value> values);
  // Writes `line` (compact JSON without its line end) and a newline in one
  // write; fails as send_values does.
  [[nodiscard]] Status send_line(boost::json::string line);

  // Adds "source" (the client's address, or its salted digest when
  // anonymize_ip is set) to `event` and writes it as one line on standard
  // output (event_log.cpp). The caller checks rpc_logging.enabled.
  void log_rpc_event(boost::json::object event) const;

  // The reader thread's loop over `reader`: queues each line as a Request,
  // taking its bytes from `budget` first, until the end of the stream
  // (success) or a line it refuses or a read failure (an Error).
  [[nodiscard]] static Status read_requests(util::LineReader& reader, const MessageSender& sender,
                                            const std::shared_ptr<RequestBudget>& budget);

  // The notifications due on a periodic update: the new best header first
  // (only after blockchain.headers.subscribe, and only when it differs from
  // the one last announced), then one per subscribed script hash whose
  // status changed. Nothing for an idle refresh. Fails with "failed to
  // update subscriptions" when a subscribed script has grown past
  // txs_limit: the connection must then close (subscriptions.cpp).
  [[nodiscard]] Result<std::vector<boost::json::value>> refresh_subscriptions();

 private:
  using Method = Result<Answer> (Connection::*)(const boost::json::array& params);
  struct MethodEntry {
    Method fn;
    size_t slot;  // of RpcStats' latency members
  };
  // The method of an offered name, or nullptr (methods.cpp).
  static const MethodEntry* find_method(std::string_view name);

  [[nodiscard]] Status serve(const MessageReceiver& queue);
  // Parses the line of a Request (its pieces are freed as they are read)
  // and answers it; the message's charge goes with it once the reply is
  // written.
  [[nodiscard]] Status handle_line(Message request);
  // Refreshes the subscriptions and writes what changed.
  [[nodiscard]] Status send_refresh();
  [[nodiscard]] Status answer(util::ParsedJson parsed);
  // Writes the "rpc_response" event of one request as one line on
  // standard output, its id and parameters written straight from the
  // request (event_log.cpp).
  void log_rpc_response(const boost::json::value& id, std::string_view method, const boost::json::array* params,
                        uint64_t request_size, uint64_t response_size, uint64_t duration_micros) const;
  // {"ip":...,"port":...}: the client's address as the event log shows it.
  boost::json::object source() const;
  // Starts the reader thread over a duplicate of the socket; its outcome
  // lands in reader_result_ when it ends.
  [[nodiscard]] Status start_reader();

  // The method bodies and their table (methods.cpp).
  Result<Answer> server_version(const boost::json::array& params);
  Result<Answer> server_banner(const boost::json::array& params);
  Result<Answer> server_ping(const boost::json::array& params);
  Result<Answer> server_donation_address(const boost::json::array& params);
  Result<Answer> server_peers_subscribe(const boost::json::array& params);
  Result<Answer> blockchain_relayfee(const boost::json::array& params);
  Result<Answer> blockchain_estimatefee(const boost::json::array& params);
  Result<Answer> blockchain_block_header(const boost::json::array& params);
  Result<Answer> blockchain_block_headers(const boost::json::array& params);
  Result<Answer> blockchain_headers_subscribe(const boost::json::array& params);
  Result<Answer> mempool_get_fee_histogram(const boost::json::array& params);
  Result<Answer> blockchain_transaction_get(const boost::json::array& params);
  Result<Answer> blockchain_transaction_broadcast(const boost::json::array& params);
  Result<Answer> blockchain_transaction_get_merkle(const boost::json::array& params);
  Result<Answer> blockchain_transaction_id_from_pos(const boost::json::array& params);
  Result<Answer> blockchain_scripthash_get_balance(const boost::json::array& params);
  Result<Answer> blockchain_scripthash_get_history(const boost::json::array& params);
  Result<Answer> blockchain_scripthash_listunspent(const boost::json::array& params);

  // The subscription methods and the status behind them (subscriptions.cpp).
  Result<Answer> blockchain_scripthash_subscribe(const boost::json::array& params);
  Result<Answer> blockchain_scripthash_unsubscribe(const boost::json::array& params);
  // The status of `scripthash` now: its hex text, or null for no history;
  // TooPopular when the history is longer than txs_limit.
  [[nodiscard]] Result<boost::json::value> current_status(const bitcoin::Hash256& scripthash) const;

  // Used by the peer thread alone; the others are constant after construction.
  std::optional<chain::HeaderEntry> tip_entry_;  // last header announced
  MessageSender own_sender_;
  const util::SocketAddr addr_;
  // The script hashes subscribed to, each with the status last sent.
  std::map<bitcoin::Hash256, boost::json::value> statuses_;
  const std::shared_ptr<RpcStats> stats_;
  const std::string salt_;
  const uint64_t txs_limit_;
  const std::shared_ptr<ClientSocket> stream_;
  const config::RpcLogging rpc_logging_;
  const std::string banner_;
  const std::shared_ptr<const new_index::Query> query_;

  // The bytes of request lines this connection holds; shared with the
  // reader thread, which takes them, and closed when the loop ends.
  const std::shared_ptr<RequestBudget> budget_;
  std::thread reader_;     // joined by run()
  Status reader_result_;   // written by the reader thread before it ends
};

}  // namespace quarvex::electrum
