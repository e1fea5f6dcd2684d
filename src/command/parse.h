// The reading of a command line on its own: its words, which command the
// first word names, and the validated arguments of a record line. Nothing
// here has an effect (no recording, no disk, no log), so the executor and
// anything that only needs to know what a line asks for share one reading.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace lumra::command {

// The commands of the protocol; kBlank for a line with no words, kUnknown
// for any other first word (matched exactly and case-sensitively).
enum class CommandWord {
  kBlank,
  kUnknown,
  kRecord,
  kIsRecording,
  kStopRecording,
  kListRecordings,
  kDeleteRecording,
  kDeleteAllRecordings,
  kRecordingStatus,
  kListScheduledRecordings,
  kDeleteScheduledRecording,
  kDeleteAllScheduledRecordings,
};

struct ParsedLine {
  CommandWord command = CommandWord::kBlank;
  // Every word, the command word first: views into the line, separated by
  // runs of ASCII white space, never empty.
  std::vector<std::string_view> words;
};

ParsedLine ParseCommandLine(std::string_view line);

// The arguments of a record line that passed validation: views into the
// line.
struct RecordArgs {
  std::string_view url;       // an http or https URL with a host, at most 2,048 bytes
  std::string_view name;      // at most 256 bytes
  std::string_view start;     // the start word as sent ("now" or a time)
  std::string_view metadata;  // the metadata string, "" when absent; at most 65,536 bytes
  double seconds = 0;         // the duration word's finite value
  int64_t duration_ns = 0;    // seconds × 1e9 truncated towards zero, clamped to int64_t
};

struct RecordParse {
  enum Outcome {
    kOk,
    kInvalidArguments,  // too few words, a word over its limit, a duration that is no number
    kNotRecordableURL,  // the words are valid but the source is not http(s): args.url names it
  };
  Outcome outcome = kInvalidArguments;
  RecordArgs args;
};

// ParseRecordArgs validates the words of a record line (words[0] is
// "record"): at least five words, words after the sixth ignored.
RecordParse ParseRecordArgs(const std::vector<std::string_view>& words);

// ParseSeconds reads a decimal number of seconds ("90", "0.5", "+1e2"):
// false for anything else, including what is left over after the number,
// and for infinities and not-a-number.
bool ParseSeconds(std::string_view text, double* out);

}  // namespace lumra::command
