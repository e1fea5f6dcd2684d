// Feeds arbitrary lines to the reading of a command line and of the record
// arguments (no command is executed). Properties: the words are exactly the
// line's runs of non-white-space bytes, in order; the command is the exact
// match of the first word; an accepted record line keeps every argument
// limit, names an http(s) URL without control characters, and its duration
// in nanoseconds is its seconds truncated towards zero (or clamped).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "command/parse.h"
#include "fuzz_check.h"

namespace {

using lumra::command::CommandWord;

bool IsWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool StartsWithLower(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

CommandWord Expected(std::string_view word) {
  static constexpr std::pair<std::string_view, CommandWord> kTable[] = {
      {"record", CommandWord::kRecord},
      {"isRecording", CommandWord::kIsRecording},
      {"stopRecording", CommandWord::kStopRecording},
      {"listRecordings", CommandWord::kListRecordings},
      {"deleteRecording", CommandWord::kDeleteRecording},
      {"deleteAllRecordings", CommandWord::kDeleteAllRecordings},
      {"recordingStatus", CommandWord::kRecordingStatus},
      {"listScheduledRecordings", CommandWord::kListScheduledRecordings},
      {"deleteScheduledRecording", CommandWord::kDeleteScheduledRecording},
      {"deleteAllScheduledRecordings", CommandWord::kDeleteAllScheduledRecordings},
  };
  for (const auto& [text, command] : kTable) {
    if (word == text) return command;
  }
  return CommandWord::kUnknown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const lumra::command::ParsedLine p = lumra::command::ParseCommandLine(line);

  // The words tile the line: white space only between and around them.
  size_t at = 0;
  for (std::string_view w : p.words) {
    FUZZ_CHECK(!w.empty());
    FUZZ_CHECK(w.data() >= line.data() + at && w.data() + w.size() <= line.data() + line.size());
    const size_t begin = static_cast<size_t>(w.data() - line.data());
    for (size_t i = at; i < begin; ++i) FUZZ_CHECK(IsWhite(line[i]));
    FUZZ_CHECK(begin == 0 || IsWhite(line[begin - 1]));
    for (char c : w) FUZZ_CHECK(!IsWhite(c));
    at = begin + w.size();
  }
  for (size_t i = at; i < line.size(); ++i) FUZZ_CHECK(IsWhite(line[i]));
  FUZZ_CHECK(p.command == (p.words.empty() ? CommandWord::kBlank : Expected(p.words[0])));

  // The record arguments are read from any words, whatever the first is.
  const lumra::command::RecordParse r = lumra::command::ParseRecordArgs(p.words);
  if (r.outcome == lumra::command::RecordParse::kInvalidArguments) return 0;
  const lumra::command::RecordArgs& a = r.args;
  FUZZ_CHECK(p.words.size() >= 5);
  FUZZ_CHECK(a.url == p.words[1] && a.name == p.words[2] && a.start == p.words[3]);
  FUZZ_CHECK(a.metadata == (p.words.size() > 5 ? p.words[5] : std::string_view()));
  FUZZ_CHECK(a.url.size() <= 2048 && a.name.size() <= 256 && a.metadata.size() <= 65536);
  FUZZ_CHECK(std::isfinite(a.seconds));
  // Truncated towards zero: never further from zero than the exact value,
  // less than a nanosecond (and the rounding of a double) short of it.
  const double exact = a.seconds * 1e9;
  if (exact >= 0x1p63) {
    FUZZ_CHECK(a.duration_ns == std::numeric_limits<int64_t>::max());
  } else if (exact <= -0x1p63) {
    FUZZ_CHECK(a.duration_ns == std::numeric_limits<int64_t>::min());
  } else {
    const double got = static_cast<double>(a.duration_ns);
    FUZZ_CHECK(std::fabs(got) <= std::fabs(exact) * (1 + 1e-15));
    FUZZ_CHECK(std::fabs(exact) - std::fabs(got) < 1 + std::fabs(exact) * 1e-15);
    FUZZ_CHECK(!(got > 0 && exact < 0) && !(got < 0 && exact > 0));
  }
  if (r.outcome != lumra::command::RecordParse::kOk) return 0;
  FUZZ_CHECK(StartsWithLower(a.url, "http://") || StartsWithLower(a.url, "https://"));
  for (char c : a.url) {
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  }
  return 0;
}
