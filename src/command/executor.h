// CommandExecutor interprets one command line of the player app (after the
// token gate) and returns its one-line reply. Besides the filter of
// repeated record lines it owns no state: the commands call the recording
// engine.
//
// Commands of this build: "record" (a start "now"; a scheduled start is
// refused as invalid arguments), "isRecording", "stopRecording". Every
// other word is "ERROR: Unknown command\n".
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/mutex.h"
#include "recording/recorder.h"

namespace lumra::command {

class CommandExecutor {
 public:
  explicit CommandExecutor(recording::Recorder& recorder, const Clock& clock = Clock::Real())
      : recorder_(recorder), clock_(clock) {}

  // Whether the line can be answered without blocking and without a
  // subsystem lock (on an event loop): blank lines and unknown words.
  bool AnswersAtOnce(std::string_view line) const;
  // Execute runs the command and returns the reply to write ("" for a blank
  // line). user_agent: the client's, for requests through the JSON API.
  std::string Execute(std::string_view line, std::string_view user_agent = "");

  // isDuplicateRecord: the same line was accepted less than 1.5 s ago
  // (checked and recorded at once, so of two identical lines arriving
  // together exactly one proceeds).
  bool isDuplicateRecord(std::string_view line) EXCLUDES(mu_);

 private:
  std::string Record(std::string_view line, std::string_view user_agent);

  recording::Recorder& recorder_;
  const Clock& clock_;

  Mutex mu_;
  std::string lastRecordCommand_ GUARDED_BY(mu_);
  SteadyTime lastRecordCommandAt_ GUARDED_BY(mu_){};
};

// parseSeconds reads a decimal number of seconds ("90", "0.5", "+1e2"):
// false for anything else, including what is left over after the number,
// and for infinities and not-a-number.
bool parseSeconds(std::string_view text, double* out);

}  // namespace lumra::command
