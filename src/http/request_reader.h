// RequestReader turns the bytes of one connection into its one request: a
// command line or an HTTP request, or the reply that refuses it. It is a pure
// state machine (no socket): the front end feeds it what it reads and acts on
// the step it returns. Bytes beyond the request are left unread.
//
// First line: up to 65,536 bytes including the line feed; longer gives the
// empty 413 response when it starts with "GET ", "POST " or "PUT ", else
// "ERROR: Command too long\n". End of stream ends the line. A blank line, or a
// read error, closes without a reply. A command line passes the token gate
// (a callback) before dispatch; the gate may rewrite it, also into an HTTP
// request line.
// Header block: lines up to the empty line (CR LF alone), 16,384 bytes at
// most (413); end of stream ends it. Body: only for POST and PUT, exactly the
// declared length, at most 65,536 bytes (413); a short body gives 400.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"

namespace lumra::http {

class CommandGate {
 public:
  virtual ~CommandGate() = default;
  // Given the trimmed command line, returns the line to go on with, or
  // nullopt when the line must be refused with "ERROR: Unauthorized\n".
  virtual std::optional<std::string> Gate(std::string_view trimmed_line) = 0;
};

class RequestReader {
 public:
  enum class Step {
    kNeedMore,  // feed more bytes
    kReply,     // write reply() and close
    kClose,     // close without a reply
    kCommand,   // command() holds the command line
    kHttp,      // request() holds the complete request
  };

  explicit RequestReader(CommandGate* gate) : gate_(gate) {}

  Step Feed(std::string_view data);
  Step FeedEof();
  Step FeedError();

  std::string_view reply() const { return reply_; }
  std::string& command() { return command_; }
  HttpRequest& request() { return request_; }
  bool done() const { return phase_ == Phase::kDone; }
  // Bytes held while the request is incomplete.
  size_t buffered() const { return buf_.size(); }

 private:
  enum class Phase { kFirstLine, kHeaders, kBody, kDone };
  enum class Input { kMore, kEof, kError };

  Step Run(Input input);
  Step FirstLine(Input input);
  Step OnFirstLine(std::string_view raw_line, Input input);
  Step Headers(Input input);
  Step HeaderBlockDone(size_t block_end, Input input);
  Step Body(Input input);
  Step Finish(Step step);
  Step Reply(std::string_view text);

  CommandGate* gate_;
  Phase phase_ = Phase::kFirstLine;
  std::string buf_;
  size_t scan_ = 0;          // where the search for the next line feed resumes
  size_t header_start_ = 0;  // offset of the header block in buf_
  size_t body_start_ = 0;
  size_t body_len_ = 0;
  std::string request_line_;
  std::string_view reply_;
  std::string command_;
  HttpRequest request_;
};

}  // namespace lumra::http
