#include "command/parse.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/strings.h"
#include "command/texts.h"
#include "recording/recorder.h"

namespace lumra::command {

namespace {

// Limits of the record command's arguments, in bytes.
constexpr size_t kMaxURLBytes = 2'048;
constexpr size_t kMaxNameBytes = 256;
constexpr size_t kMaxMetadataBytes = 65'536;

CommandWord WordOf(std::string_view word) {
  if (word == "record") return CommandWord::kRecord;
  if (word == "isRecording") return CommandWord::kIsRecording;
  if (word == "stopRecording") return CommandWord::kStopRecording;
  if (word == "listRecordings") return CommandWord::kListRecordings;
  if (word == "deleteRecording") return CommandWord::kDeleteRecording;
  if (word == "deleteAllRecordings") return CommandWord::kDeleteAllRecordings;
  if (word == "recordingStatus") return CommandWord::kRecordingStatus;
  if (word == "listScheduledRecordings") return CommandWord::kListScheduledRecordings;
  if (word == "deleteScheduledRecording") return CommandWord::kDeleteScheduledRecording;
  if (word == "deleteAllScheduledRecordings") return CommandWord::kDeleteAllScheduledRecordings;
  return CommandWord::kUnknown;
}

}  // namespace

ParsedLine ParseCommandLine(std::string_view line) {
  ParsedLine p;
  p.words = Fields(line);
  p.command = p.words.empty() ? CommandWord::kBlank : WordOf(p.words[0]);
  return p;
}

RecordParse ParseRecordArgs(const std::vector<std::string_view>& words) {
  RecordParse r;
  if (words.size() < 5) return r;
  RecordArgs& a = r.args;
  a.url = words[1];
  a.name = words[2];
  a.start = words[3];
  a.metadata = words.size() > 5 ? words[5] : std::string_view();
  if (a.url.size() > kMaxURLBytes || a.name.size() > kMaxNameBytes ||
      a.metadata.size() > kMaxMetadataBytes) {
    return r;
  }
  if (!ParseSeconds(words[4], &a.seconds)) return r;
  // 2^63 is exact in a double: below it (and from -2^63 on) the truncated
  // value converts as it is; only what lies beyond is clamped.
  const double ns = std::trunc(a.seconds * 1e9);
  constexpr double kTwoTo63 = 9223372036854775808.0;
  a.duration_ns = ns >= kTwoTo63   ? std::numeric_limits<int64_t>::max()
                  : ns < -kTwoTo63 ? std::numeric_limits<int64_t>::min()
                                   : static_cast<int64_t>(ns);
  // Only http and https sources are recorded: anything else handed to
  // ffmpeg's input would copy local files of the server into a recording.
  r.outcome = recording::IsRecordableURL(a.url) ? RecordParse::kOk : RecordParse::kNotRecordableURL;
  return r;
}

bool ParseSeconds(std::string_view text, double* out) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return false;
  }
  double v = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

}  // namespace lumra::command
