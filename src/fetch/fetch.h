// Outbound HTTP(S) for the whole server: logos, the public-address echo
// service, analytics and the native stream ingest all go through Fetch.
//
// One call is one transfer on the calling thread, with its own libcurl
// handle and connection; nothing is shared between calls, so any number of
// threads may fetch at once. Every transfer:
//  - speaks http and https only, also after redirects;
//  - requests no compression and hands the body over as received;
//  - opens its network sockets close-on-exec, so a child process started by
//    another thread meanwhile does not inherit them;
//  - ends at once (within milliseconds, not at the next timer) when its
//    stop token is requested, even while waiting for a silent server.
// Errors are Status values: kCancelled, kTimeout, kStalled, the sink's own
// error, or libcurl's description of a transfer failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "fetch/texts.h"

namespace lumra::fetch {

enum class Method { kGet, kPost };

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

struct Request {
  std::string url;
  Method method = Method::kGet;
  // Sent in this order, after the Host line. Besides Host, the request
  // carries only these (and Content-Length for a POST): libcurl's own
  // Accept, Content-Type and Expect lines are left out unless given here.
  // The user agent, too, is one of these headers. A name or value with a
  // line break, or a name with a colon, fails the request with
  // kInvalidHeader before anything is sent.
  std::vector<Header> headers;
  std::string body;  // POST only

  // Limits. Zero means none. total_limit covers the whole exchange,
  // redirects and body included; deadline is the same as an absolute time
  // (the earlier of the two applies; one already past fails with kTimeout
  // without sending). Both end the transfer with kTimeout, as does
  // connect_limit for each connection attempt.
  std::chrono::milliseconds total_limit{0};
  std::chrono::milliseconds connect_limit{0};
  std::optional<SteadyTime> deadline;
  // stall_limit ends the transfer with kStalled when no byte of a response
  // (head or body) has arrived for this long, counted from the start of the
  // transfer and from every arrival.
  std::chrono::milliseconds stall_limit{0};

  // Redirects followed at most; one more fails the transfer. 0 follows
  // none: a 3xx response is then the response.
  int max_redirects = 10;
  // Bytes libcurl reads from the socket at a time (zero: its default of
  // 16 KiB). A long stream reads in larger pieces for fewer system calls.
  size_t receive_buffer_bytes = 0;
  // Speak HTTP/1.1 even where HTTP/2 could be negotiated.
  bool http_1_1 = false;
  // Proxy from the usual environment variables as libcurl reads them
  // (http_proxy, https_proxy or HTTPS_PROXY, all_proxy or ALL_PROXY, and
  // no_proxy or NO_PROXY). Loopback hosts (kLoopbackNoProxy) never go
  // through a proxy. false: never a proxy.
  bool proxy_from_environment = true;

  // Requesting a stop ends the transfer with kCancelled; one requested
  // before the call sends nothing.
  std::stop_token stop;
};

struct ResponseHead {
  long status = 0;
  // Header lines of the final response (not of redirects or interim 1xx
  // responses), in the order received, values without surrounding white
  // space.
  std::vector<Header> headers;

  // Find returns the value of the first header named `name` (any letter
  // case), or nothing.
  std::optional<std::string_view> Find(std::string_view name) const;
};

// Sink receives a response. Both calls run on the thread that called
// Fetch, inside the transfer; they must not throw. A failed Status ends the
// transfer at once, and Fetch returns that Status.
class Sink {
 public:
  virtual ~Sink() = default;
  // Called exactly once per successful transfer, when the head of the final
  // response has arrived and before any body byte (also when the body is
  // empty). A failed transfer may end before it is called.
  virtual Status OnResponse(const ResponseHead& head) = 0;
  // Called with each piece of the body in order, never with an empty one.
  virtual Status OnData(std::string_view chunk) = 0;
  // Called when the transfer has handed over every byte received so far and
  // is about to wait for more: a sink that holds data back to write it in
  // larger pieces writes it out here, so that nothing waits on a quiet
  // source. Also called before the head has arrived.
  virtual void OnIdle() {}
};

// Fetch runs one transfer and hands the final response to `sink`. It
// returns ok when the whole response arrived, whatever its status code.
Status Fetch(const Request& request, Sink& sink);

struct Response : ResponseHead {
  std::string body;
};

// FetchToMemory returns the whole response, whatever its status code. A
// body of more than max_body_bytes fails with kBodyTooLarge (as soon as the
// declared length or the bytes received exceed it).
Result<Response> FetchToMemory(const Request& request, size_t max_body_bytes);

// FetchToFile stores the body of a 2xx response at `path` (permissions
// 0644), replacing any file there only once the whole body has arrived: it
// streams into a new temporary file beside `path`, syncs it and renames it
// onto `path`. Any other outcome leaves `path` as it was and no temporary
// file behind: a status outside 200..299 ("http status 404"), a body larger
// than max_bytes (kBodyTooLarge), an empty body (kEmptyBody), a failed
// transfer or a failed write.
Status FetchToFile(const Request& request, const std::string& path, size_t max_bytes);

}  // namespace lumra::fetch
