// CommandExecutor interprets one command line of the player app (after the
// token gate) and returns its one-line reply. It owns no state of its own:
// the commands call the subsystems below it.
//
// This build knows no command word yet: every line is answered
// "ERROR: Unknown command\n", at once.
#pragma once

#include <string>
#include <string_view>

namespace lumra::command {

class CommandExecutor {
 public:
  // Whether the line can be answered without blocking (on an event loop).
  bool AnswersAtOnce(std::string_view line) const;
  // Execute runs the command and returns the reply to write.
  std::string Execute(std::string_view line);
};

}  // namespace lumra::command
