/*
 * Turns the runtime settings record into JSON and back, keeps it in config.json, and proves by
 * writing a file that a directory can be used. At start LoadRuntimeConfigFile fills in defaults,
 * reads the file, decodes it into an input record and lays the accepted fields over the defaults.
 * A decode error discards the whole input, while a refused directory or host costs just that
 * field. The launch directory and the stored one both pass through normalizeLegacyRecordingsDir,
 * but only the stored one is probed with ensureWritableDirectory.
 */
#include "settings/runtime_config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

#include "base/fd.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "log/log.h"
#include "settings/texts.h"

namespace lumra::settings {
namespace {

using OrderedJson = nlohmann::ordered_json;

std::string KindName(const OrderedJson& v) {
  switch (v.type()) {
    case OrderedJson::value_t::null:
      return "null";
    case OrderedJson::value_t::boolean:
      return "bool";
    case OrderedJson::value_t::string:
      return "string";
    case OrderedJson::value_t::array:
      return "array";
    case OrderedJson::value_t::object:
      return "object";
    default:
      return "number " + v.dump();
  }
}

// The key is the constant DecodeField matched, not the spelling in the body, so
// {"USEFULLURL":"true"} is reported as field "useFullURL".
Status TypeError(const OrderedJson& v, std::string_view key, std::string_view type) {
  return Status::Error(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", KindName(v), key, type));
}

// DecodeText stores a string field; null leaves it as it was.
Status DecodeText(const OrderedJson& v, std::string_view key, std::string* out) {
  // Unlike the optional decoders, null does not undo an earlier value:
  // {"recordingsDir":"/x","RECORDINGSDIR":null} still yields "/x".
  if (v.is_null()) return Status::Ok();
  if (!v.is_string()) return TypeError(v, key, "string");
  *out = v.get_ref<const std::string&>();
  return Status::Ok();
}

// DecodeBool stores an optional boolean; null makes it absent.
Status DecodeBool(const OrderedJson& v, std::string_view key, std::optional<bool>* out) {
  if (v.is_null()) {
    out->reset();
    return Status::Ok();
  }
  if (!v.is_boolean()) return TypeError(v, key, "bool");
  *out = v.get<bool>();
  return Status::Ok();
}

// DecodeInt32 stores an optional integer; null makes it absent. Fractions
// and values beyond 32 bits are errors.
Status DecodeInt32(const OrderedJson& v, std::string_view key, std::optional<int32_t>* out) {
  if (v.is_null()) {
    out->reset();
    return Status::Ok();
  }
  // This test must come before is_number_integer, which is true for unsigned values too. Read as
  // int64_t, 18446744073709551615 would turn into -1 and pass the range check below.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(INT32_MAX)) return TypeError(v, key, "int32");
    *out = static_cast<int32_t>(v.get<uint64_t>());
    return Status::Ok();
  }
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    if (n < INT32_MIN || n > INT32_MAX) return TypeError(v, key, "int32");
    *out = static_cast<int32_t>(n);
    return Status::Ok();
  }
  // Floating-point values end here, and that includes 80.0 and 1e2. So does an integer too large
  // for 64 bits, because the parser stores it as a double.
  return TypeError(v, key, "int32");
}

Status DecodeField(std::string_view key, const OrderedJson& v, RuntimeConfigInput* in) {
  if (EqualsIgnoreCaseAscii(key, kKeyRecordingsDir)) {
    return DecodeText(v, kKeyRecordingsDir, &in->RecordingsDir);
  }
  if (EqualsIgnoreCaseAscii(key, kKeyUseFullURL))
    return DecodeBool(v, kKeyUseFullURL, &in->UseFullURL);
  if (EqualsIgnoreCaseAscii(key, kKeyPublicHost))
    return DecodeText(v, kKeyPublicHost, &in->PublicHost);
  if (EqualsIgnoreCaseAscii(key, kKeyPublicPort))
    return DecodeInt32(v, kKeyPublicPort, &in->PublicPort);
  if (EqualsIgnoreCaseAscii(key, kKeyRemuxToMP4))
    return DecodeBool(v, kKeyRemuxToMP4, &in->RemuxToMP4);
  if (EqualsIgnoreCaseAscii(key, kKeyRequireLocalToken)) {
    return DecodeBool(v, kKeyRequireLocalToken, &in->RequireLocalToken);
  }
  return Status::Ok();  // unknown keys are ignored
}

// Parser messages begin with "[json.exception.parse_error.101] "; the tag is
// noise for a reader.
std::string ParserText(const char* what) {
  std::string_view text(what);
  if (!text.empty() && text[0] == '[') {
    if (size_t end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return fmt::format("json: {}", text);
}

// ProbeFile owns the write probe's name and removes the file, if it was
// created, when it goes away.
class ProbeFile {
 public:
  explicit ProbeFile(std::string path) : path_(std::move(path)) {}
  ~ProbeFile() {
    // When the open fails because the name is taken, created_ is still false and the existing file
    // stays.
    if (created_) ::unlink(path_.c_str());
  }
  ProbeFile(const ProbeFile&) = delete;
  ProbeFile& operator=(const ProbeFile&) = delete;

  Status Write(std::string_view content) {
    // O_EXCL: the probe is removed afterwards, so it must never be a file
    // that was there before.
    UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return Status::Errno("open " + path_, errno);
    // Set before the first write, so that a probe which cannot be filled is still unlinked by the
    // destructor.
    created_ = true;
    while (!content.empty()) {
      ssize_t n = ::write(fd.get(), content.data(), content.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Status::Errno("write " + path_, errno);
      }
      // A write may take fewer bytes than offered; after one byte of "ok" the loop goes on with
      // "k".
      content.remove_prefix(static_cast<size_t>(n));
    }
    // Closed by hand because some file systems report a failed write only at close, and the
    // destructor of fd could not return that error.
    if (::close(fd.release()) != 0) return Status::Errno("close " + path_, errno);
    return Status::Ok();
  }

 private:
  std::string path_;
  bool created_ = false;
};

}  // namespace

std::string EncodeRuntimeConfig(const runtimeConfig& rc) {
  OrderedJson doc = OrderedJson::object();
  doc[std::string(kKeyRecordingsDir)] = rc.RecordingsDir;
  doc[std::string(kKeyUseFullURL)] = rc.UseFullURL;
  doc[std::string(kKeyPublicHost)] = rc.PublicHost;
  doc[std::string(kKeyPublicPort)] = rc.PublicPort;
  doc[std::string(kKeyRemuxToMP4)] = rc.RemuxToMP4;
  doc[std::string(kKeyRequireLocalToken)] = rc.RequireLocalToken;
  // An indent of -1 gives one compact line and false leaves UTF-8 text unescaped. The replace
  // handler matters for directories that are not UTF-8: the default handler would throw.
  return doc.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

Result<RuntimeConfigInput> DecodeRuntimeConfigInput(std::string_view body) {
  OrderedJson doc;
  try {
    doc = OrderedJson::parse(body.begin(), body.end());
  } catch (const nlohmann::json::exception& e) {
    return Status::Error(ParserText(e.what()));
  }
  if (!doc.is_object()) return Status::Error(fmt::format("json: cannot unmarshal {} into settings object", KindName(doc)));
  RuntimeConfigInput in;
  for (const auto& item : doc.items()) {
    // The first bad field ends decoding and the partly filled record is dropped. Spellings that
    // differ in case are separate items visited in order, so {"publicPort":1,"PUBLICPORT":2} ends
    // with 2.
    if (Status st = DecodeField(item.key(), item.value(), &in); !st.ok()) return st;
  }
  return in;
}

nlohmann::json ApiConfigMap(const runtimeConfig& rc) {
  nlohmann::json doc = nlohmann::json::object();
  doc[std::string(kKeyRecordingsDir)] = rc.RecordingsDir;
  doc[std::string(kKeyUseFullURL)] = rc.UseFullURL;
  doc[std::string(kKeyPublicHost)] = rc.PublicHost;
  doc[std::string(kKeyPublicPort)] = rc.PublicPort;
  doc[std::string(kKeyRemuxToMP4)] = rc.RemuxToMP4;
  doc[std::string(kKeyRequireLocalToken)] = rc.RequireLocalToken;
  return doc;
}

// Works on bytes, so a C1 control is recognised by its two-byte form: 0xC2 0x85 is refused, while
// 0xC2 0xA0 (no-break space) and 0xC3 0xBC pass. An empty host is valid.
bool ValidPublicHost(std::string_view host) {
  for (size_t i = 0; i < host.size(); ++i) {
    const auto c = static_cast<unsigned char>(host[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F in UTF-8.
    if (c == 0xc2 && i + 1 < host.size()) {
      const auto next = static_cast<unsigned char>(host[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

std::string normalizeLegacyRecordingsDir(std::string_view path) {
  // Cleaning comes before the search because it brings split repeats together:
  // "/v/lumra-server//lumra-server/./rec" must first lose its "//" and "/./" for the doubled
  // element to match.
  std::string out = CleanPath(TrimSpace(path));
  if (out == ".") return out;
  // Each replacement shortens the text, so the loop ends.
  for (size_t pos = out.find(kDoubledAppDir); pos != std::string::npos;
       pos = out.find(kDoubledAppDir)) {
    // The search restarts from the beginning because a replacement can form a new pair with what
    // follows: three elements in a row become two, then one.
    out.replace(pos, kDoubledAppDir.size(), kSingleAppDir);
  }
  return out;
}

Status ensureWritableDirectory(std::string_view path) {
  const std::string dir = CleanPath(TrimSpace(path));
  if (dir == ".") return Status::Error(std::string(kEmptyDirectory));
  // Reading dir[0] relies on CleanPath giving "." rather than an empty string for empty input.
  if (dir[0] != '/') return Status::Error(std::string(kDirectoryNotAbsolute));
  if (Status st = MakeDirs(dir); !st.ok()) return st;
  // The time makes the probe name differ from call to call. Should the name exist all the same,
  // the exclusive open fails and the directory is reported as not writable.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  ProbeFile probe(JoinPath(dir, fmt::format(kWriteProbeName, nanos)));
  if (Status st = probe.Write("ok"); !st.ok()) {
    return Status::Error(fmt::format(kCannotWriteDirectory, dir, st.message()));
  }
  return Status::Ok();
}

Status WriteRuntimeConfigFile(const std::string& data_dir, std::string_view encoded) {
  return WriteFileReplacing(JoinPath(data_dir, kConfigFileName), encoded, 0600);
}

runtimeConfig LoadRuntimeConfigFile(const std::string& data_dir,
                                    std::string_view launch_recordings_dir) {
  runtimeConfig rc;
  rc.RecordingsDir = normalizeLegacyRecordingsDir(launch_recordings_dir);
  Result<std::string> data = ReadFile(JoinPath(data_dir, kConfigFileName));
  if (!data) return rc;
  Result<RuntimeConfigInput> in = DecodeRuntimeConfigInput(*data);
  // One field of the wrong type lands here as well, so the valid fields beside it are not applied
  // either.
  if (!in) return rc;
  if (!in->RecordingsDir.empty()) {
    std::string dir = normalizeLegacyRecordingsDir(in->RecordingsDir);
    // A stored value of blanks is not empty, but its normal form is ".", so it is logged as not
    // absolute.
    if (dir[0] != '/') {
      Log(kLogConfiguredDirNotAbsolute, in->RecordingsDir);
    } else if (Status st = ensureWritableDirectory(dir); !st.ok()) {
      Log(kLogConfiguredDirNotWritable, dir, st.message());
    } else {
      // Reached only after the probe succeeded, which also means that loading may have created the
      // directory on disk.
      rc.RecordingsDir = std::move(dir);
    }
  }
  if (in->UseFullURL) rc.UseFullURL = *in->UseFullURL;
  if (!in->PublicHost.empty()) {
    if (ValidPublicHost(in->PublicHost)) {
      rc.PublicHost = in->PublicHost;
    } else {
      // The {:?} format escapes the host, so a line feed in it cannot split the log line.
      Log("warning: ignoring publicHost {:?} in config: it holds control characters",
          in->PublicHost);
    }
  }
  if (in->PublicPort) rc.PublicPort = *in->PublicPort;
  if (in->RequireLocalToken) rc.RequireLocalToken = *in->RequireLocalToken;
  // Whatever the file says about remuxing is decoded and type-checked, then left unused.
  rc.RemuxToMP4 = false;
  return rc;
}

}  // namespace lumra::settings
