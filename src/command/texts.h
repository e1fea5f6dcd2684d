// Replies and log lines of the line command protocol that clients and users
// rely on.
#pragma once

#include <string_view>

namespace lumra::command {

inline constexpr std::string_view kUnknownCommand = "ERROR: Unknown command\n";
inline constexpr std::string_view kInvalidArguments = "ERROR: Invalid arguments\n";
inline constexpr std::string_view kSuccess = "SUCCESS\n";
inline constexpr std::string_view kTrue = "TRUE\n";
inline constexpr std::string_view kFalse = "FALSE\n";
inline constexpr std::string_view kDeleteFailed = "ERROR: Failed to delete file\n";
inline constexpr std::string_view kDeleteAllFailed = "ERROR: Failed to delete some files\n";
inline constexpr std::string_view kScheduledNotFound = "ERROR: Scheduled recording not found\n";

inline constexpr std::string_view kLogRecordRequest =
    "record request: format={} url={} name={} start={} duration={}s";

}  // namespace lumra::command
