// CommandExecutor interprets one command line of the player app (after the
// token gate) and returns its one-line reply. Besides the filter of
// repeated record lines it owns no state: the commands call the recording
// engine.
//
// Commands: "record" (a start "now", or a scheduled start added to the
// schedule), "isRecording", "stopRecording", "listRecordings",
// "recordingStatus", "deleteRecording", "deleteAllRecordings",
// "listScheduledRecordings", "deleteScheduledRecording",
// "deleteAllScheduledRecordings". Every other word is "ERROR: Unknown
// command\n". The known commands take locks of the engine or the schedule,
// or read the disk, and are never answered on an event loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "command/parse.h"
#include "library/catalogue.h"
#include "recording/recorder.h"
#include "schedule/store.h"

namespace lumra::command {

class CommandExecutor {
 public:
  // All must outlive the executor. Without a schedule, scheduled starts are
  // refused as invalid arguments and the schedule reads as empty.
  CommandExecutor(recording::Recorder& recorder, library::Catalogue& catalogue,
                  const Clock& clock = Clock::Real(), schedule::ScheduleStore* schedule = nullptr,
                  const WallClock& wall = WallClock::Real())
      : recorder_(recorder),
        catalogue_(catalogue),
        clock_(clock),
        schedule_(schedule),
        wall_(wall) {}

  // Whether the line can be answered without blocking and without a
  // subsystem lock (on an event loop): blank lines and unknown words.
  bool AnswersAtOnce(std::string_view line) const;
  // Execute runs the command and returns the reply to write ("" for a blank
  // line). client: the connection the line came on (the recording URLs of
  // "listRecordings" depend on it); user_agent: the client's, for requests
  // through the JSON API.
  std::string Execute(const library::ClientConn& client, std::string_view line,
                      std::string_view user_agent = "");
  // The same for a client outside the local network.
  std::string Execute(std::string_view line, std::string_view user_agent = "") {
    return Execute(library::ClientConn{}, line, user_agent);
  }

  // isDuplicateRecord: the same line was accepted less than 1.5 s ago
  // (checked and recorded at once, so of two identical lines arriving
  // together exactly one proceeds).
  bool isDuplicateRecord(std::string_view line) EXCLUDES(mu_);

 private:
  // line: the whole line (the duplicate filter compares it); words: its words.
  std::string Record(std::string_view line, const std::vector<std::string_view>& words,
                     std::string_view user_agent);

  // The start of a scheduled record line in whole Unix seconds: a time no
  // more than 15 s in the past, for a URL and a name that can be stored in
  // an entry; nullopt for anything else.
  std::optional<int64_t> ScheduledStart(const RecordArgs& args) const;
  // The "recordingStatus" reply.
  std::string StatusLine() const;
  // Undoes the filter's record of `line` when that line was not accepted
  // after all.
  void ForgetRecord(std::string_view line) EXCLUDES(mu_);

  recording::Recorder& recorder_;
  library::Catalogue& catalogue_;
  const Clock& clock_;
  schedule::ScheduleStore* const schedule_;
  const WallClock& wall_;

  Mutex mu_;
  std::string lastRecordCommand_ GUARDED_BY(mu_);
  SteadyTime lastRecordCommandAt_ GUARDED_BY(mu_){};
};

}  // namespace lumra::command
