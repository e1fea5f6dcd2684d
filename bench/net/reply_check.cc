/*
 * Sorts a finished reply into one outcome and gives outcomes their printed names. CheckReply looks
 * for the 429 prefix first, then hands the reply to the HTTP or the line checker according to the
 * expectation's kind. Both checkers separate a reply that merely stopped early (kShort) from one
 * that is wrong (kBad). Nothing is kept between calls, and the views point into the caller's
 * reply.
 */
#include "bench/net/reply_check.h"

#include <algorithm>

#include "base/strings.h"
#include "bench/net/bench_texts.h"

namespace lumra::netbench {
namespace {

Outcome CheckHttp(const Expectation& expect, std::string_view reply) {
  const size_t head_end = reply.find(kHeaderEnd);
  if (head_end == std::string_view::npos) {
    // Cut short only if what came could begin a response.
    const size_t n = std::min(reply.size(), kHttp11.size());
    // An empty reply gives n = 0, so two empty views compare equal and the result is kShort; "HTT"
    // is also short, while "HTX" is bad.
    return reply.substr(0, n) == kHttp11.substr(0, n) ? Outcome::kShort : Outcome::kBad;
  }
  const std::string_view head = reply.substr(0, head_end);
  const std::string_view body = reply.substr(head_end + kHeaderEnd.size());

  // Status line: "HTTP/1.1 " three digits and a space.
  if (!head.starts_with(kHttp11) || head.size() < kHttp11.size() + 4) return Outcome::kBad;
  long long status = 0;
  if (!ParseInt64(head.substr(kHttp11.size(), 3), &status) || head[kHttp11.size() + 3] != ' ') {
    return Outcome::kBad;
  }

  std::optional<long long> length;
  size_t line_start = head.find("\r\n");
  while (line_start != std::string_view::npos) {
    line_start += 2;
    const size_t line_end = head.find("\r\n", line_start);
    // On the last header line line_end is npos; the huge count is then clamped by substr to the
    // rest of head, and the loop ends after this pass.
    const std::string_view line = head.substr(line_start, line_end - line_start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        EqualsIgnoreCaseAscii(TrimSpace(line.substr(0, colon)), kContentLengthHeader)) {
      long long n = 0;
      if (!ParseInt64(TrimSpace(line.substr(colon + 1)), &n) || n < 0) return Outcome::kBad;
      length = n;
    }
    line_start = line_end;
  }
  if (!length) return Outcome::kBad;
  // Length is judged before status and body, so a truncated reply counts as kShort even when its
  // status is wrong too: 90 bytes of a declared 100 are short, 101 are bad.
  if (static_cast<long long>(body.size()) < *length) return Outcome::kShort;
  if (static_cast<long long>(body.size()) > *length) return Outcome::kBad;
  if (status != expect.status) return Outcome::kBad;
  if (expect.body && body != *expect.body) return Outcome::kBad;
  return Outcome::kOk;
}

Outcome CheckLine(const Expectation& expect, std::string_view reply) {
  if (reply.empty()) return Outcome::kShort;
  const size_t lf = reply.find('\n');
  if (lf == std::string_view::npos) return Outcome::kShort;
  // The first line feed must be the last byte, so "a\nb" is bad even if "a\n" is expected.
  if (lf + 1 != reply.size()) return Outcome::kBad;
  for (const std::string& e : expect.exact) {
    if (reply == e) return Outcome::kOk;
  }
  for (const std::string& p : expect.prefixes) {
    if (reply.starts_with(p)) return Outcome::kOk;
  }
  return Outcome::kBad;
}

}  // namespace

std::string_view OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kOk:
      return "ok";
    case Outcome::kConnect:
      return "connect";
    case Outcome::kReset:
      return "reset";
    case Outcome::kTooMany:
      return "429";
    case Outcome::kShort:
      return "short";
    case Outcome::kBad:
      return "bad";
    case Outcome::kTimeout:
      return "timeout";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "?";
}

Outcome CheckReply(const Expectation& expect, std::string_view reply) {
  // A refused admission is answered with the 429 response whatever protocol
  // the connection meant to speak.
  if (reply.starts_with(kTooManyRequestsPrefix)) return Outcome::kTooMany;
  return expect.kind == Expectation::Kind::kHttp ? CheckHttp(expect, reply)
                                                 : CheckLine(expect, reply);
}

}  // namespace lumra::netbench
