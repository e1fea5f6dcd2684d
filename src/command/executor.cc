#include "command/executor.h"

#include "command/texts.h"

namespace lumra::command {

bool CommandExecutor::AnswersAtOnce(std::string_view) const { return true; }

std::string CommandExecutor::Execute(std::string_view) { return std::string(kUnknownCommand); }

}  // namespace lumra::command
