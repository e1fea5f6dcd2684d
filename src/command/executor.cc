#include "command/executor.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/redact.h"
#include "command/texts.h"
#include "library/metadata.h"
#include "log/log.h"
#include "recording/format.h"
#include "schedule/entry.h"

namespace lumra::command {

namespace {

// The same record line within this window is answered and dropped.
constexpr std::chrono::milliseconds kDuplicateWindow{1'500};
// A scheduled start may lie this far in the past.
constexpr int64_t kStartToleranceSeconds = 15;

// WholeSeconds is seconds truncated towards zero, held to what a signed
// 64-bit number can show.
int64_t WholeSeconds(double seconds) {
  // 2^63 as a double; every double below it converts exactly.
  constexpr double kLimit = 9223372036854775808.0;
  if (seconds >= kLimit) return std::numeric_limits<int64_t>::max();
  if (seconds <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(seconds));
}

}  // namespace

bool CommandExecutor::AnswersAtOnce(std::string_view line) const {
  const CommandWord command = ParseCommandLine(line).command;
  return command == CommandWord::kBlank || command == CommandWord::kUnknown;
}

std::string CommandExecutor::Execute(const library::ClientConn& client, std::string_view line,
                                     std::string_view user_agent) {
  const ParsedLine parsed = ParseCommandLine(line);
  const std::vector<std::string_view>& words = parsed.words;
  switch (parsed.command) {
    case CommandWord::kBlank:
      return "";
    case CommandWord::kRecord:
      return Record(line, words, user_agent);
    case CommandWord::kIsRecording:
      return std::string(recorder_.IsRecording() ? kTrue : kFalse);
    case CommandWord::kStopRecording:
      recorder_.StopRecording();
      return std::string(kSuccess);
    case CommandWord::kListRecordings: {
      std::string reply = catalogue_.ListRecordingsTextForTCP(client);
      return reply.empty() ? std::string("\n") : reply;
    }
    case CommandWord::kDeleteRecording:
      if (words.size() != 2) return std::string(kInvalidArguments);
      return std::string(catalogue_.deleteRecording(words[1]).ok() ? kSuccess : kDeleteFailed);
    case CommandWord::kDeleteAllRecordings:
      return std::string(catalogue_.deleteAllRecordings() ? kSuccess : kDeleteAllFailed);
    case CommandWord::kUnknown:
      break;
  }
  return std::string(kUnknownCommand);
}

std::string CommandExecutor::Record(std::string_view line,
                                    const std::vector<std::string_view>& words,
                                    std::string_view user_agent) {
  const RecordParse parsed = ParseRecordArgs(words);
  if (parsed.outcome == RecordParse::kNotRecordableURL) {
    Log("record refused: the source is not an http or https URL: {}",
        RedactURLPasswords(parsed.args.url));
    return std::string(kInvalidArguments);
  }
  if (parsed.outcome != RecordParse::kOk) return std::string(kInvalidArguments);
  const std::string url(parsed.args.url);
  const std::string name(parsed.args.name);
  const std::string_view start = parsed.args.start;
  Log(kLogRecordRequest, recording::recordingFormat(url), RedactURLPasswords(url), name, start,
      WholeSeconds(parsed.args.seconds));
  if (isDuplicateRecord(line)) return std::string(kSuccess);

  std::optional<library::recordingMetadata> metadata =
      library::decodeRecordingMetadata(parsed.args.metadata);
  if (start == "now") {
    recorder_.startRecording(url, name, std::chrono::nanoseconds(parsed.args.duration_ns),
                             std::move(metadata), user_agent);
    return std::string(kSuccess);
  }
  return Schedule(parsed.args, user_agent);
}

std::string CommandExecutor::Schedule(const RecordArgs& args, std::string_view user_agent) {
  if (schedule_ == nullptr) return std::string(kInvalidArguments);
  double start = 0;
  if (!ParseSeconds(args.start, &start)) return std::string(kInvalidArguments);
  const int64_t limit = std::chrono::duration_cast<std::chrono::seconds>(
                            wall_.Now().time_since_epoch())
                            .count() -
                        kStartToleranceSeconds;
  // 2^63 as a double: a start beyond it has no whole-second value.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (start < static_cast<double>(limit) || start >= kTwoTo63) {
    return std::string(kInvalidArguments);
  }
  // A "|" or a control character would shift or break the entry's fields.
  if (!schedule::IsValidEntryField(args.url) || !schedule::IsValidEntryField(args.name)) {
    Log("record refused: a scheduled URL or name holds \"|\" or a control character");
    return std::string(kInvalidArguments);
  }
  const Status st = schedule_->scheduleRecording(args.url, args.name,
                                                 static_cast<int64_t>(std::trunc(start)),
                                                 std::chrono::nanoseconds(args.duration_ns),
                                                 args.metadata, user_agent);
  return std::string(st.ok() ? kSuccess : kInvalidArguments);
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
