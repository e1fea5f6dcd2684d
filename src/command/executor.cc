#include "command/executor.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/redact.h"
#include "base/strings.h"
#include "command/texts.h"
#include "library/metadata.h"
#include "log/log.h"
#include "recording/format.h"

namespace lumra::command {

namespace {

// Limits of the record command's arguments, in bytes.
constexpr size_t kMaxURLBytes = 2'048;
constexpr size_t kMaxNameBytes = 256;
constexpr size_t kMaxMetadataBytes = 65'536;
// The same record line within this window is answered and dropped.
constexpr std::chrono::milliseconds kDuplicateWindow{1'500};

// WholeSeconds is seconds truncated towards zero, held to what a signed
// 64-bit number can show.
int64_t WholeSeconds(double seconds) {
  // 2^63 as a double; every double below it converts exactly.
  constexpr double kLimit = 9223372036854775808.0;
  if (seconds >= kLimit) return std::numeric_limits<int64_t>::max();
  if (seconds <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(seconds));
}

// DurationNanos is seconds in nanoseconds, truncated towards zero and held
// to the signed 64-bit range (a longer recording runs until it is stopped).
std::chrono::nanoseconds DurationNanos(double seconds) {
  constexpr double kLimit = 9223372036854775808.0;
  const double ns = std::trunc(seconds * 1e9);
  if (ns >= kLimit) return std::chrono::nanoseconds::max();
  if (ns <= -kLimit) return std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

bool KnownWord(std::string_view word) {
  return word == "record" || word == "isRecording" || word == "stopRecording" ||
         word == "listRecordings" || word == "deleteRecording" || word == "deleteAllRecordings";
}

}  // namespace

bool parseSeconds(std::string_view text, double* out) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return false;
  }
  double v = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

bool CommandExecutor::AnswersAtOnce(std::string_view line) const {
  std::vector<std::string_view> words = Fields(line);
  return words.empty() || !KnownWord(words[0]);
}

std::string CommandExecutor::Execute(const library::ClientConn& client, std::string_view line,
                                     std::string_view user_agent) {
  std::vector<std::string_view> words = Fields(line);
  if (words.empty()) return "";
  const std::string_view cmd = words[0];
  if (cmd == "record") return Record(line, user_agent);
  if (cmd == "isRecording") return std::string(recorder_.IsRecording() ? kTrue : kFalse);
  if (cmd == "stopRecording") {
    recorder_.StopRecording();
    return std::string(kSuccess);
  }
  if (cmd == "listRecordings") {
    std::string reply = catalogue_.listRecordingsTextForTCP(client);
    return reply.empty() ? std::string("\n") : reply;
  }
  if (cmd == "deleteRecording") {
    if (words.size() != 2) return std::string(kInvalidArguments);
    return std::string(catalogue_.deleteRecording(words[1]).ok() ? kSuccess : kDeleteFailed);
  }
  if (cmd == "deleteAllRecordings") {
    return std::string(catalogue_.deleteAllRecordings() ? kSuccess : kDeleteAllFailed);
  }
  return std::string(kUnknownCommand);
}

std::string CommandExecutor::Record(std::string_view line, std::string_view user_agent) {
  std::vector<std::string_view> words = Fields(line);
  if (words.size() < 5) return std::string(kInvalidArguments);
  const std::string url(words[1]);
  const std::string name(words[2]);
  const std::string_view start = words[3];
  const std::string_view metadata_arg = words.size() > 5 ? words[5] : std::string_view();
  if (url.size() > kMaxURLBytes || name.size() > kMaxNameBytes ||
      metadata_arg.size() > kMaxMetadataBytes) {
    return std::string(kInvalidArguments);
  }
  double seconds = 0;
  if (!parseSeconds(words[4], &seconds)) return std::string(kInvalidArguments);
  // Only http and https sources are recorded: anything else handed to
  // ffmpeg's input would copy local files of the server into a recording.
  if (!recording::isRecordableURL(url)) {
    Log("record refused: the source is not an http or https URL: {}", RedactURLPasswords(url));
    return std::string(kInvalidArguments);
  }
  Log(kLogRecordRequest, recording::recordingFormat(url), RedactURLPasswords(url), name, start,
      WholeSeconds(seconds));
  if (isDuplicateRecord(line)) return std::string(kSuccess);

  std::optional<library::recordingMetadata> metadata =
      library::decodeRecordingMetadata(metadata_arg);
  if (start == "now") {
    recorder_.startRecording(url, name, DurationNanos(seconds), std::move(metadata), user_agent);
    return std::string(kSuccess);
  }
  // Scheduled starts need the scheduler, which this build does not have.
  Log("record refused: scheduled recordings are not available in this build (start={})", start);
  return std::string(kInvalidArguments);
}

bool CommandExecutor::isDuplicateRecord(std::string_view line) {
  const SteadyTime now = clock_.Now();
  MutexLock lock(mu_);
  if (line == lastRecordCommand_ && now - lastRecordCommandAt_ < kDuplicateWindow) return true;
  lastRecordCommand_ = std::string(line);
  lastRecordCommandAt_ = now;
  return false;
}

}  // namespace lumra::command
