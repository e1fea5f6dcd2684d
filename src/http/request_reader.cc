/*
 * Feed, FeedEof and FeedError lead through Run to the handler of the current phase. A handler that
 * completes its part calls the next one at once, since the following bytes may already be
 * buffered. scan_, header_start_ and body_start_ are offsets into buf_, which only grows until
 * Finish clears it, so they stay valid between calls. After Finish, further input gives kClose.
 */
#include "http/request_reader.h"

#include "base/strings.h"
#include "http/texts.h"

namespace lumra::http {
namespace {

bool IsHttpLine(std::string_view s) {
  return s.starts_with("GET ") || s.starts_with("POST ") || s.starts_with("PUT ");
}

}  // namespace

RequestReader::Step RequestReader::Feed(std::string_view data) {
  if (phase_ == Phase::kDone) return Step::kClose;
  buf_.append(data);
  return Run(Input::kMore);
}

RequestReader::Step RequestReader::FeedEof() {
  if (phase_ == Phase::kDone) return Step::kClose;
  return Run(Input::kEof);
}

RequestReader::Step RequestReader::FeedError() {
  if (phase_ == Phase::kDone) return Step::kClose;
  return Run(Input::kError);
}

RequestReader::Step RequestReader::Run(Input input) {
  switch (phase_) {
    case Phase::kFirstLine: return FirstLine(input);
    case Phase::kHeaders: return Headers(input);
    case Phase::kBody: return Body(input);
    case Phase::kDone: break;
  }
  return Step::kClose;
}

// Releases the buffer's memory as well as its content, so views into buf_ must not be used after
// this call.
RequestReader::Step RequestReader::Finish(Step step) {
  phase_ = Phase::kDone;
  buf_.clear();
  buf_.shrink_to_fit();
  return step;
}

// Keeps only a view of the text, so the text must outlive the reader's use of it.
RequestReader::Step RequestReader::Reply(std::string_view text) {
  reply_ = text;
  return Finish(Step::kReply);
}

RequestReader::Step RequestReader::FirstLine(Input input) {
  const size_t limit = buf_.size() < kMaxFirstLineBytes ? buf_.size() : kMaxFirstLineBytes;
  size_t lf = buf_.find('\n', scan_);
  if (lf != std::string::npos && lf < limit) {
    std::string line = buf_.substr(0, lf + 1);
    scan_ = lf + 1;
    return OnFirstLine(line, input);
  }
  // Everything up to here has been searched, so the next call looks at new bytes only.
  scan_ = limit;
  if (buf_.size() >= kMaxFirstLineBytes) {
    // Tests the raw buffer, not a trimmed line: "  GET /..." that grows too long is answered as a
    // command.
    return Reply(IsHttpLine(buf_) ? kEmpty413 : kCommandTooLong);
  }
  if (input == Input::kError) return Finish(Step::kClose);
  if (input == Input::kEof) {
    std::string line = buf_;
    scan_ = buf_.size();
    return OnFirstLine(line, input);
  }
  return Step::kNeedMore;
}

RequestReader::Step RequestReader::OnFirstLine(std::string_view raw_line, Input input) {
  std::string line(TrimSpace(raw_line));
  if (line.empty()) return Finish(Step::kClose);
  // HTTP lines skip the gate. The same test is repeated below because the gate may return an HTTP
  // line.
  if (!IsHttpLine(line) && gate_ != nullptr) {
    std::optional<std::string> passed = gate_->Gate(line);
    if (!passed) return Reply(kUnauthorized);
    line = std::move(*passed);
  }
  if (!IsHttpLine(line)) {
    command_ = std::move(line);
    return Finish(Step::kCommand);
  }
  request_line_ = std::move(line);
  phase_ = Phase::kHeaders;
  header_start_ = scan_;
  // The header block may already be buffered: go on at once. The end of
  // stream, if it ended the first line, ends the block too.
  return Headers(input);
}

RequestReader::Step RequestReader::Headers(Input input) {
  while (true) {
    // Counts the complete lines consumed so far, so it is checked again after each of them.
    if (scan_ - header_start_ >= kMaxHeaderBlockBytes) return Reply(kEmpty413);
    size_t lf = buf_.find('\n', scan_);
    if (lf == std::string::npos) break;
    std::string_view line(buf_.data() + scan_, lf + 1 - scan_);
    scan_ = lf + 1;
    // The line feed alone is not enough: a line of just "\n" is taken as part of the block and
    // reading goes on.
    if (line == "\r\n") return HeaderBlockDone(scan_, input);
  }
  const size_t partial = buf_.size() - scan_;
  if (input == Input::kError) return Reply(kEmpty413);
  if (input == Input::kEof) return HeaderBlockDone(buf_.size(), input);
  // A partial line that already takes the block to its limit can only end
  // in refusal (unless it is the "\r" of the empty line): refuse it now
  // instead of buffering a line of any length.
  if (partial >= 2 && scan_ - header_start_ + partial >= kMaxHeaderBlockBytes) {
    return Reply(kEmpty413);
  }
  return Step::kNeedMore;
}

RequestReader::Step RequestReader::HeaderBlockDone(size_t block_end, Input input) {
  std::string_view block(buf_.data() + header_start_, block_end - header_start_);
  Result<HttpRequest> parsed = parseHTTPRequest(request_line_, block);
  if (!parsed) return Reply(kEmpty400);
  request_ = std::move(parsed.value());
  // A GET ends here even when it declares a length; its body is not waited for.
  if (request_line_.starts_with("GET ")) return Finish(Step::kHttp);
  const long long n = contentLength(request_);
  if (n > static_cast<long long>(kMaxBodyBytes)) return Reply(kEmpty413);
  if (n <= 0) return Finish(Step::kHttp);
  phase_ = Phase::kBody;
  body_start_ = block_end;
  body_len_ = static_cast<size_t>(n);
  // An end of stream that came with the block (or ended it) ends the body too.
  return Body(input);
}

RequestReader::Step RequestReader::Body(Input input) {
  if (buf_.size() - body_start_ >= body_len_) {
    // Takes exactly the declared length: with 5 declared and "hello+extra" buffered, the body is
    // "hello".
    request_.body = buf_.substr(body_start_, body_len_);
    return Finish(Step::kHttp);
  }
  if (input != Input::kMore) return Reply(kEmpty400);
  return Step::kNeedMore;
}

}  // namespace lumra::http
