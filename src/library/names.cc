#include "library/names.h"

#include <fmt/format.h>

#include <optional>

#include "base/path.h"
#include "base/strings.h"
#include "library/metadata.h"
#include "library/texts.h"
#include "base/utf8.h"

namespace lumra::library {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// DigitRunEnd returns the index of the first non-digit at or after i.
size_t DigitRunEnd(std::string_view s, size_t i) {
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i;
}

// IsNameSuffixAt tells whether s[i:] has the form "_\d+_\d+\..+". Each
// digit run must be followed by the next separator, so each is read whole
// and once per candidate; candidates start at "_" only, so the scan over
// all candidates reads every byte a bounded number of times.
bool IsNameSuffixAt(std::string_view s, size_t i) {
  if (s[i] != '_') return false;
  const size_t d1 = DigitRunEnd(s, i + 1);
  if (d1 == i + 1 || d1 >= s.size() || s[d1] != '_') return false;
  const size_t d2 = DigitRunEnd(s, d1 + 1);
  if (d2 == d1 + 1 || d2 >= s.size() || s[d2] != '.') return false;
  return d2 + 1 < s.size();
}

// NameSuffixStart returns where the shortest non-empty title ends, or
// nullopt when the name has no title-suffix form.
std::optional<size_t> NameSuffixStart(std::string_view s) {
  for (size_t i = 1; i < s.size(); ++i) {
    if (IsNameSuffixAt(s, i)) return i;
  }
  return std::nullopt;
}

bool IsTitleSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '-';
}

// The characters removed from a title.
constexpr std::string_view kRemovedFromTitle = "\"*/:<>?\\|";

bool IsRemovedFromTitle(char c) { return kRemovedFromTitle.find(c) != std::string_view::npos; }

bool IsControlByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

std::string CleanTitle(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  bool in_run = false;
  for (char c : title) {
    if (IsTitleSeparator(c)) {
      if (!in_run) out += '.';
      in_run = true;
      continue;
    }
    in_run = false;
    if (!IsRemovedFromTitle(c)) out += c;
  }
  return out;
}

// The longest extension that FitFileName keeps whole.
constexpr size_t kMaxKeptExtensionBytes = 16;

// KeptTailLength returns how many bytes at the end of name FitFileName
// keeps: a time-stamp suffix at the very end, or an extension with the
// time-stamp suffix right before it, or a short extension alone.
size_t KeptTailLength(std::string_view name) {
  if (size_t n = TimeStampSuffixLength(name); n > 0) return n;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return 0;
  const size_t ext = name.size() - dot;
  if (size_t n = TimeStampSuffixLength(name.substr(0, dot)); n > 0) return n + ext;
  return ext <= kMaxKeptExtensionBytes ? ext : 0;
}

// Builds a new string rather than replacing in place: g++ 12 at -O3 warns
// falsely (-Wrestrict) about std::string::replace with a shorter text.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  for (size_t pos; (pos = s.find(from, start)) != std::string_view::npos; start = pos + from.size()) {
    out.append(s.substr(start, pos - start));
    out.append(to);
  }
  out.append(s.substr(start));
  return out;
}

std::string DecodeTitlePart(std::string_view part) {
  std::string s = ReplaceAll(ReplaceAll(part, kDashPlaceholder, "-"), kDashMarker, "-");
  for (char& c : s) {
    if (c == '.' || c == '_') c = ' ';
  }
  return std::string(TrimSpace(s));
}

// TitleFrom combines programme and channel titles for display; "" when
// both are empty.
std::string TitleFrom(const std::string& program, const std::string& channel) {
  if (!program.empty()) {
    if (channel.empty()) return program;
    return fmt::format(kDisplayTitleFormat, program, channel);
  }
  return channel;
}

}  // namespace

std::string sanitizeFilename(std::string_view name) {
  std::string joined;
  if (std::optional<size_t> cut = NameSuffixStart(name)) {
    joined = CleanTitle(name.substr(0, *cut));
    joined.append(name.substr(*cut));
  } else {
    joined.assign(name);
  }
  std::string out;
  out.reserve(joined.size());
  for (char c : joined) {
    if (c != '/' && !IsControlByte(c)) out += c;
  }
  return FitFileName(out, kMaxRecordingNameBytes);
}

std::string_view WithoutExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

std::string FitFileName(std::string_view name, size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  const size_t tail = KeptTailLength(name);
  if (tail > max_bytes) return std::string(name.substr(0, UTF8CutPoint(name, max_bytes)));
  const std::string_view head = name.substr(0, name.size() - tail);
  std::string out(head.substr(0, UTF8CutPoint(head, max_bytes - tail)));
  out.append(name.substr(name.size() - tail));
  return out;
}

size_t TimeStampSuffixLength(std::string_view s) {
  auto digits = [&s](size_t from, size_t count) {
    for (size_t i = from; i < from + count; ++i) {
      if (!IsDigit(s[i])) return false;
    }
    return true;
  };
  const size_t n = s.size();
  // "_" and eight digits, "_" and six digits: 16 bytes.
  if (n >= 16 && s[n - 16] == '_' && digits(n - 15, 8) && s[n - 7] == '_' && digits(n - 6, 6)) {
    return 16;
  }
  // "_" and ten digits: 11 bytes.
  if (n >= 11 && s[n - 11] == '_' && digits(n - 10, 10)) return 11;
  return 0;
}

std::string_view StripTimeStampSuffix(std::string_view s) {
  return s.substr(0, s.size() - TimeStampSuffixLength(s));
}

RecordingTitles decodeRecordingDisplayTitle(std::string_view name) {
  const size_t us = name.find('_');
  if (us == std::string_view::npos) return {DecodeTitlePart(name), ""};
  return {DecodeTitlePart(name.substr(0, us)), DecodeTitlePart(name.substr(us + 1))};
}

std::string streamDisplayTitle(const std::string& dir, const std::string& name) {
  if (std::optional<recordingMetadata> m = loadRecordingMetadata(JoinPath(dir, name))) {
    std::string title =
        TitleFrom(std::string(TrimSpace(m->ProgramTitle)), std::string(TrimSpace(m->ChannelTitle)));
    if (!title.empty()) return title;
  }
  std::string_view base = LastElement(name);
  if (size_t dot = base.rfind('.'); dot != std::string_view::npos) base = base.substr(0, dot);
  const std::string_view stripped = StripTimeStampSuffix(base);
  const RecordingTitles t = decodeRecordingDisplayTitle(stripped);
  std::string title = TitleFrom(t.program, t.channel);
  if (!title.empty()) return title;
  return std::string(stripped);
}

}  // namespace lumra::library
