#include "command/executor.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "analytics/analytics.h"
#include "base/redact.h"
#include "command/texts.h"
#include "library/metadata.h"
#include "log/log.h"
#include "recording/format.h"
#include "schedule/entry.h"
#include "schedule/status_line.h"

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

int64_t UnixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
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
    case CommandWord::kRecordingStatus:
      return StatusLine();
    case CommandWord::kDeleteRecording:
      if (words.size() != 2) return std::string(kInvalidArguments);
      return std::string(catalogue_.deleteRecording(words[1]).ok() ? kSuccess : kDeleteFailed);
    case CommandWord::kDeleteAllRecordings:
      return std::string(catalogue_.deleteAllRecordings() ? kSuccess : kDeleteAllFailed);
    case CommandWord::kListScheduledRecordings:
      if (schedule_ == nullptr) return "\n";
      return schedule_->listScheduledProgramsForTCP(client);
    case CommandWord::kDeleteScheduledRecording:
      if (words.size() != 2) return std::string(kInvalidArguments);
      if (schedule_ == nullptr || !schedule_->removeScheduledProgram(words[1])) {
        return std::string(kScheduledNotFound);
      }
      return std::string(kSuccess);
    case CommandWord::kDeleteAllScheduledRecordings:
      if (schedule_ != nullptr) schedule_->clearScheduledPrograms();
      return std::string(kSuccess);
    case CommandWord::kUnknown:
      break;
  }
  return std::string(kUnknownCommand);
}

std::string CommandExecutor::StatusLine() const {
  schedule::RecordingStatus status;
  // The engine's flag and session are one snapshot of the engine's state.
  recording::RecorderState engine = recorder_.State();
  status.isRecording = engine.isRecording;
  if (engine.session) {
    status.hasSession = true;
    status.recordingName = std::move(engine.session->name);
    status.recordingStart = UnixSeconds(engine.session->startTime);
    status.recordingEnd = UnixSeconds(engine.session->endTime);
  }
  if (schedule_ != nullptr) status.scheduled = schedule_->Entries();
  return schedule::recordingStatusJSONLine(status);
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
  const RecordArgs& args = parsed.args;
  Log(kLogRecordRequest, recording::recordingFormat(args.url), RedactURLPasswords(args.url),
      args.name, args.start, WholeSeconds(args.seconds));
  // Every check comes before the repeat filter, so that a refused line sent
  // again is refused again rather than answered as a repeat.
  std::optional<int64_t> start_seconds;
  if (args.start != "now") {
    start_seconds = ScheduledStart(args);
    if (!start_seconds) return std::string(kInvalidArguments);
  }
  if (isDuplicateRecord(line)) return std::string(kSuccess);
  // Only the player application's own agent goes with the recording (to
  // usage analytics); any other is dropped here.
  const std::string agent = analytics::normalizeAnalyticsUserAgent(user_agent);

  if (!start_seconds) {
    recorder_.startRecording(std::string(args.url), std::string(args.name),
                             std::chrono::nanoseconds(args.duration_ns),
                             library::decodeRecordingMetadata(args.metadata), agent);
    return std::string(kSuccess);
  }
  const Status st = schedule_->scheduleRecording(args.url, args.name, *start_seconds,
                                                 std::chrono::nanoseconds(args.duration_ns),
                                                 args.metadata, agent);
  if (st.ok()) return std::string(kSuccess);
  // Not kept (the schedule is full): the same line sent again must be
  // tried again, not answered as a repeat of an accepted one.
  ForgetRecord(line);
  return std::string(kInvalidArguments);
}

std::optional<int64_t> CommandExecutor::ScheduledStart(const RecordArgs& args) const {
  if (schedule_ == nullptr) return std::nullopt;
  double start = 0;
  if (!ParseSeconds(args.start, &start)) return std::nullopt;
  const int64_t limit = UnixSeconds(wall_.Now()) - kStartToleranceSeconds;
  // 2^63 as a double: a start beyond it has no whole-second value.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (start < static_cast<double>(limit) || start >= kTwoTo63) return std::nullopt;
  // A "|" or a control character would shift or break the entry's fields.
  if (!schedule::IsValidEntryField(args.url) || !schedule::IsValidEntryField(args.name)) {
    Log("record refused: a scheduled URL or name holds \"|\" or a control character");
    return std::nullopt;
  }
  return static_cast<int64_t>(std::trunc(start));
}

bool CommandExecutor::isDuplicateRecord(std::string_view line) {
  const SteadyTime now = clock_.Now();
  MutexLock lock(mu_);
  if (line == lastRecordCommand_ && now - lastRecordCommandAt_ < kDuplicateWindow) return true;
  lastRecordCommand_ = std::string(line);
  lastRecordCommandAt_ = now;
  return false;
}

void CommandExecutor::ForgetRecord(std::string_view line) {
  MutexLock lock(mu_);
  if (line == lastRecordCommand_) lastRecordCommand_.clear();
}

}  // namespace lumra::command
