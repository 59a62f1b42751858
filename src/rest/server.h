// The HTTP REST API: its server thread and the handle the entry point keeps.
//
// The server listens on `Config::http_addr` over TCP, or on the Unix-domain
// socket `Config::http_socket_file` when that is set, speaks HTTP/1.0 and
// 1.1 with persistent connections and pipelining, and runs every request to
// its end on one of its worker threads (one per online processor). With
// `Config::cors` set, every answer carries "access-control-allow-origin".
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "config.h"
#include "rest/response.h"

namespace quarvex::rest {

// One request as the router sees it, borrowed for the call from the
// server, which owns the bytes: the headers, the HTTP version and the
// client's address are not passed on.
struct Request {
  std::string_view method;  // as sent: "GET", "POST", "HEAD", ...
  std::string_view target;  // the request target: path and query string
  std::string_view body;    // the whole body; empty when there is none
};

// Answers one request. Called on a worker thread, any number at once; it
// may block (node calls) for as long as the answer takes.
using Handler = std::function<HttpResult<Response>(const Request&)>;

namespace detail {
struct Shutdown;
}

// Kept by the entry point from the start to the stop of the REST server.
// Move-only.
class Handle {
 public:
  Handle(std::shared_ptr<detail::Shutdown> shutdown, std::thread thread);
  Handle(Handle&&) noexcept;
  Handle& operator=(Handle&&) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // Without stop(): signals the shutdown and leaves the REST thread running,
  // detached (the failure path, where the process ends right after).
  ~Handle();

  // Signals the shutdown and waits until the server has drained (every
  // request in progress answered) and its thread has ended. A server that
  // already ended on its own is no fault: the stop just joins.
  void stop() &&;

 private:
  std::shared_ptr<detail::Shutdown> shutdown_;
  std::thread thread_;
};

// Starts the REST thread serving `handler` and returns at once; the
// listener is bound later, on that thread. Listener failures (the socket
// cannot be created, bound or listened on; a `cors` text holding a control
// character) end the process from that thread. Fatal fault "failed to spawn
// thread" when the thread cannot be started.
Handle start_server(std::shared_ptr<const Config> config, Handler handler);

}  // namespace quarvex::rest
