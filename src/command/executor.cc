#include "command/executor.h"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "command/texts.h"
#include "library/metadata.h"
#include "log/log.h"
#include "recording/format.h"

namespace lumra::command {

bool CommandExecutor::AnswersAtOnce(std::string_view line) const {
  const CommandWord command = parseCommandLine(line).command;
  return command == CommandWord::kBlank || command == CommandWord::kUnknown;
}

std::string CommandExecutor::Execute(const library::ClientConn& client, std::string_view line,
                                     std::string_view user_agent) {
  const ParsedLine parsed = parseCommandLine(line);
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
      std::string reply = catalogue_.listRecordingsTextForTCP(client);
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
  const RecordParse parsed = parseRecordArgs(words);
  if (parsed.outcome == RecordParse::kNotRecordableURL) {
    Log(fmt::runtime(kLogRecordRefusedURL), parsed.args.url);
    return std::string(kInvalidArguments);
  }
  if (parsed.outcome != RecordParse::kOk) return std::string(kInvalidArguments);
  const std::string url(parsed.args.url);
  const std::string name(parsed.args.name);
  const std::string_view start = parsed.args.start;
  Log(fmt::runtime(kLogRecordRequest), recording::recordingFormat(url), url, name, start,
      static_cast<long long>(std::trunc(parsed.args.seconds)));
  if (isDuplicateRecord(line)) return std::string(kSuccess);

  std::optional<library::recordingMetadata> metadata =
      library::decodeRecordingMetadata(parsed.args.metadata);
  if (start == "now") {
    recorder_.startRecording(url, name, std::chrono::nanoseconds(parsed.args.duration_ns),
                             std::move(metadata), user_agent);
    return std::string(kSuccess);
  }
  // Scheduled starts need the scheduler, which this build does not have.
  Log(fmt::runtime(kLogRecordScheduleUnavailable), start);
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
