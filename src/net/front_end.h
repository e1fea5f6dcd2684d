// FrontEnd owns the listening socket and every connection until its request
// has been read. One thread (the caller of Run) waits on epoll: it accepts,
// admits each peer address, reads the first line, the header block and the
// body with a RequestReader, and writes the replies that refuse a request.
// A complete command or HTTP request is handed with its connection to a
// worker thread, which runs the handler; the connection then comes back to
// the loop to be closed gracefully. Idle connections cost only their
// descriptor and a few hundred bytes: no thread waits on them.
//
// Closing gracefully: after the reply the socket is half-closed and whatever
// the peer still sends is read and dropped (up to 1 MiB, for up to 5 s) until
// the peer closes, so that unread input never turns the close into a reset
// that destroys the reply.
//
// Threads: the loop thread; worker threads (WorkerPool). The admission table
// has its own lock; the hand-back queue and the set of connections held by
// workers are guarded by mu_.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/fd.h"
#include "base/status.h"
#include "net/admission.h"
#include "net/conn.h"
#include "net/http_request.h"
#include "net/worker_pool.h"

namespace lumra::net {

class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;
  // On the loop thread, for a command line (trimmed): the line to go on
  // with, or nullopt to refuse it with "ERROR: Unauthorized\n". Must not
  // block.
  virtual std::optional<std::string> GateCommand(const Conn& conn, std::string_view line) = 0;
  // On a worker thread: execute one command line and write its reply.
  virtual void HandleCommand(Conn& conn, std::string line) = 0;
  // On a worker thread: answer one complete HTTP request.
  virtual void HandleHTTP(Conn& conn, HttpRequest request) = 0;
  // On the loop thread, for accept errors other than the transient ones.
  virtual void AcceptError(const Status& error) = 0;
};

class FrontEnd {
 public:
  FrontEnd(ConnectionHandler& handler, AdmissionTable& admission);
  ~FrontEnd();
  FrontEnd(const FrontEnd&) = delete;
  FrontEnd& operator=(const FrontEnd&) = delete;

  // Listen opens the TCP listener on "host:port" (an IPv6 host in square
  // brackets). The error reads like "listen tcp 0.0.0.0:9090: bind: Address
  // already in use".
  Status Listen(const std::string& address);
  // Run serves until Stop; it then closes the listener and every connection
  // it holds, waits for the handlers to finish and returns.
  void Run();
  // Stop may be called from any thread (or a signal handler), any number of
  // times.
  void Stop();

 private:
  struct Pending;
  friend struct ConnJob;

  void AcceptReady();
  void ReadReady(Pending* p);
  void ReplyAndLinger(Pending* p, std::string_view reply);
  void Dispatch(Pending* p, bool command);
  // Called by a worker when its handler returned.
  void HandBack(std::unique_ptr<Conn> conn);
  void Linger(std::unique_ptr<Conn> conn, std::string key);
  void DrainHandBacks();
  void Close(Pending* p);
  void ExpireLingering();
  void CloseAll();

  ConnectionHandler& handler_;
  AdmissionTable& admission_;
  UniqueFd listener_;
  UniqueFd epoll_;
  UniqueFd wake_;  // eventfd: Stop and hand-backs wake the loop
  std::atomic<bool> stop_{false};
  WorkerPool workers_;
  std::vector<char> scratch_;

  // Loop-thread state.
  std::unordered_set<Pending*> pending_;
  size_t lingering_ = 0;
  bool accept_paused_ = false;
  std::chrono::steady_clock::time_point accept_resume_{};

  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> handed_back_;  // guarded by mu_
  std::unordered_set<int> in_handlers_;             // guarded by mu_: fds held by workers
};

}  // namespace lumra::net
