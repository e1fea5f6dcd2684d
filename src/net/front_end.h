// FrontEnd owns the listening socket and every connection until its request
// has been read. A few event loops (one per core, at most four; the first on
// the caller of Run) wait on epoll and share the listener: each accepts,
// admits the peer address, reads the first line, the header block and the
// body with a RequestReader, and writes the replies that refuse a request.
// A complete request is answered on the loop itself when its handler says it
// never blocks; otherwise it is handed with its connection to a worker
// thread. Idle connections cost only their descriptor and a few hundred
// bytes: no thread waits on them.
//
// Closing gracefully: after a reply, a socket with no unread input is closed
// at once; otherwise (and always after a refusal written before the request
// was read) it is half-closed and whatever the peer still sends is read and
// dropped (up to 1 MiB, for up to 5 s) until the peer closes, so that unread
// input never turns the close into a reset that destroys the reply.
//
// Requests that never finish: a connection that has not delivered its
// complete request (first line, header block and declared body) within the
// request time limit of its accept (10 s) is closed without a reply. Every
// connection gets the same limit, so each loop keeps the connections it is
// reading in accept order, which is also deadline order, and looks only at
// the oldest. How many were closed so far is reported through the handler
// at most once a minute, and once more when Run ends.
//
// Threads and state: each loop's connections are touched by that loop's
// thread only; a connection handed to a worker comes back to its loop
// through the loop's hand-back queue (guarded by the loop's mutex). The set
// of sockets held by workers is guarded by mu_. The admission table has its
// own lock. No two of these locks are ever held at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/fd.h"
#include "base/status.h"
#include "net/admission.h"
#include "net/conn.h"
#include "http/request.h"
#include "net/worker_pool.h"

namespace lumra::net {

// The time from a connection's accept to its complete request.
inline constexpr std::chrono::milliseconds kRequestTimeLimit = std::chrono::seconds(10);

class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;
  // On a loop thread, for a command line (trimmed): the line to go on with,
  // or nullopt to refuse it with "ERROR: Unauthorized\n". Must not block.
  virtual std::optional<std::string> GateCommand(const Conn& conn, std::string_view line) = 0;
  // Whether a request is answered on the loop thread itself: only when its
  // handler never blocks and its reply is small (it must fit into a fresh
  // socket's send buffer). Every other request goes to a worker thread.
  virtual bool CommandAnswersAtOnce(std::string_view line) = 0;
  virtual bool HTTPAnswersAtOnce(const http::HttpRequest& request) = 0;
  // Execute one command line and write its reply.
  virtual void HandleCommand(Conn& conn, std::string line) = 0;
  // Answer one complete HTTP request.
  virtual void HandleHTTP(Conn& conn, http::HttpRequest request) = 0;
  // On a loop thread, for accept errors other than the transient ones.
  virtual void AcceptError(const Status& error) = 0;
  // On a loop thread (or the one that ran Run, at its end), at most once a
  // minute: `count` connections were closed since the last call because
  // they sent no complete request within `limit` of their accept. Must not
  // block.
  virtual void UnfinishedRequestsClosed(uint64_t count, std::chrono::milliseconds limit) = 0;
};

class FrontEnd {
 public:
  // loops = 0 picks one per core, at most four. request_limit: how long a
  // connection may take from its accept to its complete request.
  FrontEnd(ConnectionHandler& handler, AdmissionTable& admission, size_t loops = 0,
           std::chrono::milliseconds request_limit = kRequestTimeLimit);
  ~FrontEnd();
  FrontEnd(const FrontEnd&) = delete;
  FrontEnd& operator=(const FrontEnd&) = delete;

  // Listen opens the TCP listener on "host:port" (an IPv6 host in square
  // brackets). The error reads like "listen tcp 0.0.0.0:9090: bind: Address
  // already in use". Port 0 picks a free port; bound_address() then tells
  // which.
  Status Listen(const std::string& address);
  // The address the listener is bound to, in the same "host:port" form as
  // given to Listen (the port as bound). Set by a successful Listen.
  const std::string& bound_address() const { return bound_address_; }
  // Run serves until Stop; it then closes the listener and every connection
  // it holds, waits for the handlers to finish and returns.
  void Run();
  // Stop may be called from any thread, any number of times, also before
  // Run.
  void Stop();

 private:
  class Loop;
  friend class Loop;
  friend struct ConnJob;

  // Reports what the loops counted in unreported_, when it is due: at most
  // once a minute unless `final`. Safe from any loop; never waits on a lock.
  void ReportUnfinished(std::chrono::steady_clock::time_point now, bool final);

  ConnectionHandler& handler_;
  AdmissionTable& admission_;
  const std::chrono::milliseconds request_limit_;
  // Connections closed for an unfinished request and not yet reported, and
  // when the next report may be made (steady clock, in its ticks).
  std::atomic<uint64_t> unreported_{0};
  std::atomic<int64_t> next_report_{0};
  UniqueFd listener_;
  std::string bound_address_;
  std::atomic<bool> stop_{false};
  WorkerPool workers_;
  std::vector<std::unique_ptr<Loop>> loops_;  // fixed at construction

  std::mutex mu_;
  std::unordered_set<int> in_handlers_;  // guarded by mu_: sockets held by workers
};

}  // namespace lumra::net
