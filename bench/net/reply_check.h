// Verification of one complete reply (everything the peer sent before it
// closed). Each reply ends in exactly one Outcome; anything but kOk is an
// error of the run.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumra::netbench {

enum class Outcome {
  kOk,
  kConnect,  // connect or bind failed, or the peer refused the connection
  kReset,    // reset or broken pipe while the exchange was under way
  kTooMany,  // the peer answered with the 429 status: the rotation failed
  kShort,    // the peer closed before the reply was complete
  kBad,      // wrong status, wrong text or body, surplus bytes
  kTimeout,  // no complete reply within the connection time limit
};
inline constexpr int kOutcomeCount = 7;
std::string_view OutcomeName(Outcome o);

// What a correct reply looks like.
struct Expectation {
  enum class Kind { kHttp, kLine };
  Kind kind = Kind::kHttp;
  // kHttp: the status code and, when set, the exact body. The body must
  // always be exactly as long as the Content-Length header says.
  int status = 200;
  std::optional<std::string> body;
  // kLine: one line ending in a line feed, equal to one of exact or
  // beginning with one of prefixes.
  std::vector<std::string> exact;
  std::vector<std::string> prefixes;
};

Outcome CheckReply(const Expectation& expect, std::string_view reply);

// Counts of outcomes, indexed by Outcome.
using OutcomeCounts = std::array<unsigned long long, kOutcomeCount>;

}  // namespace lumra::netbench
