#include "fetch/fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/fd.h"
#include "base/files.h"
#include "base/strings.h"

namespace lumra::fetch {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// libcurl's global state is set up once for the whole process, before the
// first transfer.
CURLcode CurlGlobalInitOnce() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// Sockets of a transfer are close-on-exec, so a child started meanwhile by
// another thread does not inherit them.
curl_socket_t OpenCloexecSocket(void*, curlsocktype, curl_sockaddr* a) {
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// MultiTransfer owns the multi handle that drives one easy handle; going
// away it takes the easy handle off (closing its connection) and frees the
// multi handle. The easy handle must outlive it.
class MultiTransfer {
 public:
  MultiTransfer() : multi_(curl_multi_init()) {}
  ~MultiTransfer() {
    if (easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }
  MultiTransfer(const MultiTransfer&) = delete;
  MultiTransfer& operator=(const MultiTransfer&) = delete;

  CURLM* get() const { return multi_; }
  bool Add(CURL* easy) {
    if (multi_ == nullptr || curl_multi_add_handle(multi_, easy) != CURLM_OK) return false;
    easy_ = easy;
    return true;
  }

 private:
  CURLM* multi_;
  CURL* easy_ = nullptr;
};

bool ValidHeaderText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// HeaderLines builds libcurl's list of request header lines: the caller's
// headers in order, then empty entries that keep libcurl from adding its own
// Accept, Content-Type and Expect lines.
Result<std::unique_ptr<curl_slist, SlistDeleter>> HeaderLines(const std::vector<Header>& headers) {
  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto append = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  auto given = [&headers](std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const Header& h) { return EqualsIgnoreCaseAscii(h.name, name); });
  };
  for (const Header& h : headers) {
    if (h.name.empty() || h.name.find(':') != std::string::npos || !ValidHeaderText(h.name) ||
        !ValidHeaderText(h.value) || h.name.find_first_of(" \t") != std::string::npos) {
      return Status::Error(std::string(kInvalidHeader));
    }
    // "Name;" is libcurl's way to send a header with an empty value;
    // "Name:" would remove it.
    if (!append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) {
      return Status::Error("out of memory");
    }
  }
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    if (!given(name) && !append(std::string(name) + ":")) return Status::Error("out of memory");
  }
  return list;
}

// NoProxyList is the environment's list of hosts to reach directly, with
// the loopback hosts added.
std::string NoProxyList() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  std::string_view from_env = env == nullptr ? "" : TrimSpace(env);
  if (from_env == "*") return "*";  // libcurl honours "*" only on its own
  std::string list(from_env);
  if (!list.empty()) list += ",";
  list += kLoopbackNoProxy;
  return list;
}

// Transfer is the state of one Fetch call that libcurl's callbacks share
// with the loop driving it; all of it lives on the calling thread.
struct Transfer {
  Transfer(const Request& r, Sink& s) : request(r), sink(s) {}

  const Request& request;
  Sink& sink;
  ResponseHead head;          // of the response being received
  bool delivered = false;     // sink.OnResponse has been called
  bool saw_location = false;  // the response being received has a Location
  bool cancelled = false;     // a callback saw the stop request
  std::optional<Status> sink_error;
  SteadyTime last_byte = SteadyClock::now();
  char error_text[CURL_ERROR_SIZE] = {};

  bool FollowsRedirects() const { return request.max_redirects > 0; }

  // Deliver hands the head to the sink once; false when the sink refused.
  bool Deliver() {
    if (delivered) return true;
    delivered = true;
    Status st = sink.OnResponse(head);
    if (st.ok()) return true;
    sink_error = std::move(st);
    return false;
  }

  // OnHeaderLine takes one line of a response head, its line break
  // included. Heads of interim responses and of redirects that libcurl
  // follows are dropped; the final head goes to the sink at its blank line.
  // Lines after that (trailers) are ignored.
  bool OnHeaderLine(std::string_view line) {
    last_byte = SteadyClock::now();
    if (request.stop.stop_requested()) {
      cancelled = true;
      return false;
    }
    if (delivered) return true;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      head = ResponseHead();
      saw_location = false;
      std::vector<std::string_view> fields = Fields(line);
      long long code = 0;
      if (fields.size() >= 2 && ParseInt64(fields[1], &code)) head.status = static_cast<long>(code);
      return true;
    }
    if (line.empty()) {
      if (head.status >= 100 && head.status < 200) return true;  // interim
      if (FollowsRedirects() && head.status >= 300 && head.status < 400 && saw_location) {
        return true;  // libcurl goes on to the next URL
      }
      return Deliver();
    }
    if ((line[0] == ' ' || line[0] == '\t') && !head.headers.empty()) {
      std::string& value = head.headers.back().value;
      value += ' ';
      value += TrimSpace(line);
      return true;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    Header h{std::string(line.substr(0, colon)), std::string(TrimSpace(line.substr(colon + 1)))};
    if (EqualsIgnoreCaseAscii(h.name, "Location")) saw_location = true;
    head.headers.push_back(std::move(h));
    return true;
  }

  bool OnBody(std::string_view chunk) {
    last_byte = SteadyClock::now();
    if (request.stop.stop_requested()) {
      cancelled = true;
      return false;
    }
    if (!Deliver()) return false;
    if (chunk.empty()) return true;
    Status st = sink.OnData(chunk);
    if (st.ok()) return true;
    sink_error = std::move(st);
    return false;
  }
};

size_t HeaderCallback(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  return static_cast<Transfer*>(user)->OnHeaderLine(std::string_view(data, n)) ? n : 0;
}

size_t WriteCallback(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  return static_cast<Transfer*>(user)->OnBody(std::string_view(data, n)) ? n : CURL_WRITEFUNC_ERROR;
}

// Configure sets every option of one transfer; false when libcurl refuses
// one.
bool Configure(CURL* h, Transfer& t, curl_slist* header_lines, long timeout_ms,
               const std::string& no_proxy) {
  const Request& r = t.request;
  bool ok = curl_easy_setopt(h, CURLOPT_URL, r.url.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kAllowedProtocols) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            // A cancelled transfer does not wait for a name lookup in flight.
            curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OpenCloexecSocket) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.error_text) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HeaderCallback) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteCallback) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_lines) == CURLE_OK &&
            // Heads of a proxy's CONNECT answer are not the response's.
            curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L) == CURLE_OK;
  if (!ok) return false;
  if (r.max_redirects > 0) {
    ok = curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(r.max_redirects)) == CURLE_OK;
  } else {
    ok = curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  }
  if (ok && r.method == Method::kPost) {
    ok = curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size())) ==
             CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data()) == CURLE_OK;
  }
  if (ok && timeout_ms > 0) ok = curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms) == CURLE_OK;
  if (ok && r.receive_buffer_bytes > 0) {
    ok = curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(r.receive_buffer_bytes)) ==
         CURLE_OK;
  }
  if (ok && r.connect_limit.count() > 0) {
    ok =
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                         std::max<long>(1, static_cast<long>(r.connect_limit.count()))) == CURLE_OK;
  }
  if (ok && r.http_1_1) {
    ok = curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) ==
         CURLE_OK;
  }
  if (ok) {
    ok = r.proxy_from_environment
             ? curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str()) == CURLE_OK
             : curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK;
  }
  return ok;
}

// The loop needs no timer of its own: libcurl's timers shorten each wait,
// and a stop request wakes it. This bound only limits the damage of a lost
// wake-up.
constexpr int kLongestWaitMs = 5000;

long CeilMillis(SteadyClock::duration d) {
  return static_cast<long>(std::chrono::ceil<milliseconds>(d).count());
}

Status TransferError(const Transfer& t, CURLcode code) {
  if (t.sink_error) return *t.sink_error;
  if (t.cancelled) return Status::Error(std::string(kCancelled));
  if (code == CURLE_OPERATION_TIMEDOUT) return Status::Error(std::string(kTimeout));
  if (t.error_text[0] != '\0') return Status::Error(t.error_text);
  return Status::Error(curl_easy_strerror(code));
}

bool IsSuccess(long status) { return status >= 200 && status <= 299; }

// DeclaredTooLarge tells whether a head announces a body longer than cap.
bool DeclaredTooLarge(const ResponseHead& head, size_t cap) {
  std::optional<std::string_view> length = head.Find("Content-Length");
  long long n = 0;
  return length && ParseInt64(*length, &n) && n > 0 && static_cast<unsigned long long>(n) > cap;
}

class MemorySink : public Sink {
 public:
  explicit MemorySink(size_t cap) : cap_(cap) {}
  Status OnResponse(const ResponseHead& head) override {
    if (DeclaredTooLarge(head, cap_)) return Status::Error(std::string(kBodyTooLarge));
    static_cast<ResponseHead&>(response_) = head;
    return Status::Ok();
  }
  Status OnData(std::string_view chunk) override {
    if (chunk.size() > cap_ - response_.body.size()) {
      return Status::Error(std::string(kBodyTooLarge));
    }
    response_.body.append(chunk);
    return Status::Ok();
  }
  Response& response() { return response_; }

 private:
  const size_t cap_;
  Response response_;
};

// FileSink writes a 2xx body into a temporary file beside the target,
// created when the head has been accepted. The temporary file is removed
// when the sink goes away unless Commit renamed it onto the target.
class FileSink : public Sink {
 public:
  FileSink(const std::string& path, size_t cap) : path_(path), cap_(cap) {}
  ~FileSink() override {
    fd_.reset();
    if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  Status OnResponse(const ResponseHead& head) override {
    if (!IsSuccess(head.status)) {
      return Status::Error(std::string(kHttpStatusPrefix) + std::to_string(head.status));
    }
    if (DeclaredTooLarge(head, cap_)) return Status::Error(std::string(kBodyTooLarge));
    std::string tmpl = path_ + ".tmp-XXXXXX";
    UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (!fd.valid()) return Status::Errno("open " + path_, errno);
    temp_path_ = std::move(tmpl);
    fd_ = std::move(fd);
    if (::fchmod(fd_.get(), 0644) != 0) return Status::Errno("chmod " + path_, errno);
    return Status::Ok();
  }

  Status OnData(std::string_view chunk) override {
    if (chunk.size() > cap_ - written_) return Status::Error(std::string(kBodyTooLarge));
    if (Status st = WriteAll(fd_.get(), chunk); !st.ok()) return Status::Wrap("write " + path_, st);
    written_ += chunk.size();
    return Status::Ok();
  }

  // Commit makes the complete body the file at the target path.
  Status Commit() {
    if (written_ == 0) return Status::Error(std::string(kEmptyBody));
    if (::fsync(fd_.get()) != 0) return Status::Errno("sync " + path_, errno);
    if (::close(fd_.release()) != 0) return Status::Errno("close " + path_, errno);
    if (::rename(temp_path_.c_str(), path_.c_str()) != 0) {
      return Status::Errno("rename " + path_, errno);
    }
    temp_path_.clear();
    return Status::Ok();
  }

 private:
  const std::string path_;
  const size_t cap_;
  std::string temp_path_;  // empty when there is no temporary file
  UniqueFd fd_;
  size_t written_ = 0;
};

}  // namespace

std::optional<std::string_view> ResponseHead::Find(std::string_view name) const {
  for (const Header& h : headers) {
    if (EqualsIgnoreCaseAscii(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

Status Fetch(const Request& request, Sink& sink) {
  if (request.stop.stop_requested()) return Status::Error(std::string(kCancelled));
  if (CURLcode rc = CurlGlobalInitOnce(); rc != CURLE_OK) {
    return Status::Error(curl_easy_strerror(rc));
  }

  // The earlier of the relative limit and the absolute deadline, as
  // libcurl's whole-transfer timeout.
  long timeout_ms = 0;
  if (request.total_limit.count() > 0) {
    timeout_ms = std::max<long>(1, static_cast<long>(request.total_limit.count()));
  }
  if (request.deadline) {
    const auto left = *request.deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) return Status::Error(std::string(kTimeout));
    const long deadline_ms = std::max<long>(1, CeilMillis(left));
    timeout_ms = timeout_ms == 0 ? deadline_ms : std::min(timeout_ms, deadline_ms);
  }

  Result<std::unique_ptr<curl_slist, SlistDeleter>> header_lines = HeaderLines(request.headers);
  if (!header_lines) return header_lines.error();
  const std::string no_proxy = request.proxy_from_environment ? NoProxyList() : "";

  Transfer t(request, sink);
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Status::Error("curl_easy_init failed");
  if (!Configure(easy.get(), t, header_lines->get(), timeout_ms, no_proxy)) {
    return Status::Error("cannot configure the transfer");
  }
  MultiTransfer multi;  // after `easy`: goes away first
  if (!multi.Add(easy.get())) return Status::Error("curl_multi_add_handle failed");
  // A stop request wakes the loop from its wait at once; a request made
  // before this point is seen by the loop's first check.
  CURLM* const m = multi.get();
  std::stop_callback wake(request.stop, [m] { curl_multi_wakeup(m); });

  t.last_byte = SteadyClock::now();
  int running = 1;
  while (true) {
    if (request.stop.stop_requested()) return Status::Error(std::string(kCancelled));
    if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
      return Status::Error(curl_multi_strerror(mc));
    }
    if (running == 0) break;
    int wait_ms = kLongestWaitMs;
    if (request.stall_limit.count() > 0) {
      const auto idle = SteadyClock::now() - t.last_byte;
      if (idle >= request.stall_limit) return Status::Error(std::string(kStalled));
      wait_ms = static_cast<int>(std::min<long>(wait_ms, CeilMillis(request.stall_limit - idle)));
    }
    sink.OnIdle();
    if (CURLMcode mc = curl_multi_poll(m, nullptr, 0, wait_ms, nullptr); mc != CURLM_OK) {
      return Status::Error(curl_multi_strerror(mc));
    }
  }

  CURLcode code = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE) code = msg->data.result;
  }
  if (code != CURLE_OK) return TransferError(t, code);
  // A response whose head was not taken as final (a 3xx that
  // libcurl did not follow after all) is the response.
  if (!t.Deliver()) return *t.sink_error;
  return Status::Ok();
}

Result<Response> FetchToMemory(const Request& request, size_t max_body_bytes) {
  MemorySink sink(max_body_bytes);
  if (Status st = Fetch(request, sink); !st.ok()) return st;
  return std::move(sink.response());
}

Status FetchToFile(const Request& request, const std::string& path, size_t max_bytes) {
  FileSink sink(path, max_bytes);
  if (Status st = Fetch(request, sink); !st.ok()) return st;
  return sink.Commit();
}

}  // namespace lumra::fetch
