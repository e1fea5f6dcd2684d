// Replies and log lines of the line command protocol.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace lumra::command {

inline constexpr std::string_view kUnknownCommand = "ERROR: Unknown command\n";
inline constexpr std::string_view kInvalidArguments = "ERROR: Invalid arguments\n";
inline constexpr std::string_view kSuccess = "SUCCESS\n";
inline constexpr std::string_view kTrue = "TRUE\n";
inline constexpr std::string_view kFalse = "FALSE\n";
inline constexpr std::string_view kDeleteFailed = "ERROR: Failed to delete file\n";
inline constexpr std::string_view kDeleteAllFailed = "ERROR: Failed to delete some files\n";

// Limits of the record command's arguments, in bytes.
inline constexpr size_t kMaxURLBytes = 2'048;
inline constexpr size_t kMaxNameBytes = 256;
inline constexpr size_t kMaxMetadataBytes = 65'536;
// The same record line within this window is answered and dropped.
inline constexpr std::chrono::milliseconds kDuplicateWindow{1'500};

inline constexpr std::string_view kLogRecordRequest =
    "record request: format={} url={} name={} start={} duration={}s";
inline constexpr std::string_view kLogRecordRefusedURL =
    "record refused: the source is not an http or https URL: {}";
inline constexpr std::string_view kLogRecordScheduleUnavailable =
    "record refused: scheduled recordings are not available in this build (start={})";

}  // namespace lumra::command
