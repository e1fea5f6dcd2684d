#include "library/metadata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "library/testing.h"

namespace lumra::library {
namespace {

using testing::TempDir;

// Meta builds records in tables (g++ warns about designated initializers
// that leave members out).
struct Meta {
  recordingMetadata m;
  Meta& Logo(std::string v) {
    m.Logo = std::move(v);
    return *this;
  }
  Meta& Overview(std::string v) {
    m.Overview = std::move(v);
    return *this;
  }
  Meta& Snapshot(std::string v) {
    m.SnapshotFilename = std::move(v);
    return *this;
  }
  Meta& Channel(std::string v) {
    m.ChannelTitle = std::move(v);
    return *this;
  }
  Meta& Program(std::string v) {
    m.ProgramTitle = std::move(v);
    return *this;
  }
  Meta& Duration(int32_t v) {
    m.DurationSeconds = v;
    return *this;
  }
  operator recordingMetadata() const { return m; }  // NOLINT: implicit by design
};

recordingMetadata Full() {
  recordingMetadata m;
  m.Logo = "http://logos.example/alpha.svg";
  m.Overview = "Late news";
  m.SnapshotFilename = "News_20240101_200000.jpg";
  m.ChannelTitle = "Alpha";
  m.ProgramTitle = "News";
  m.DurationSeconds = 3600;
  return m;
}

TEST(SidecarBaseTest, Table) {
  struct Case {
    const char* path;
    const char* base;
    const char* sidecar;
  } cases[] = {
      {"/rec/News_20240101_200000.ts", "/rec/News_20240101_200000",
       "/rec/News_20240101_200000.meta.json"},
      {"/rec/News_20240101_200000.mp4", "/rec/News_20240101_200000",
       "/rec/News_20240101_200000.meta.json"},
      {"x.tar.gz", "x.tar", "x.tar.meta.json"},
      {"/rec/plain", "/rec/plain", "/rec/plain.meta.json"},
      {"/rec.d/plain", "/rec.d/plain", "/rec.d/plain.meta.json"},  // a "." in the directory
      {"/rec/a.", "/rec/a", "/rec/a.meta.json"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(SidecarBase(c.path), c.base);
    EXPECT_EQ(MetadataSidecarPath(c.path), c.sidecar);
  }
}

TEST(MetadataJSONTest, EncodesFieldOrderAndLeavesOutEmptyValues) {
  struct Case {
    recordingMetadata m;
    const char* json;
  } cases[] = {
      {{}, "{}"},
      {Meta().Duration(3600), R"({"durationSeconds":3600})"},
      {Meta().Duration(-5), R"({"durationSeconds":-5})"},
      {Full(), R"({"logo":"http://logos.example/alpha.svg","overview":"Late news",)"
               R"("snapshotFilename":"News_20240101_200000.jpg","channelTitle":"Alpha",)"
               R"("programTitle":"News","durationSeconds":3600})"},
      {Meta().Program("a<b>&\"c\"\n"), R"({"programTitle":"a\u003cb\u003e\u0026\"c\"\n"})"},
      {Meta().Channel("bad\xff"), "{\"channelTitle\":\"bad\xEF\xBF\xBD\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(EncodeMetadataJSON(c.m), std::optional<std::string>(c.json));
  }
}

TEST(MetadataJSONTest, DecodeTable) {
  const recordingMetadata none_marker = Meta().Logo("<none>");
  struct Case {
    const char* json;
    recordingMetadata want;  // none_marker: the text is refused
  } cases[] = {
      {"{}", {}},
      {R"({"ChannelTitle":"A","PROGRAMTITLE":"B","durationseconds":7})",
       Meta().Channel("A").Program("B").Duration(7)},
      {R"({"logo":"l","extra":[1,{"x":2}],"n":null})", Meta().Logo("l")},
      {R"({"logo":null,"durationSeconds":null})", {}},
      {R"( {"overview":"o"} )", Meta().Overview("o")},
      {R"({"durationSeconds":2147483647})", Meta().Duration(2147483647)},
      {R"({"durationSeconds":-2147483648})", Meta().Duration(-2147483647 - 1)},
      {R"({"durationSeconds":-0})", {}},
      // Invalid UTF-8 inside a string reads as U+FFFD.
      {"{\"overview\":\"a\xff\"}", Meta().Overview("a\xEF\xBF\xBD")},
      // Wrong types make the whole record unreadable.
      {R"({"channelTitle":"A","durationSeconds":"3600"})", none_marker},
      {R"({"durationSeconds":12.5})", none_marker},
      {R"({"durationSeconds":12.0})", none_marker},
      {R"({"durationSeconds":1e3})", none_marker},
      {R"({"durationSeconds":2147483648})", none_marker},
      {R"({"durationSeconds":-2147483649})", none_marker},
      {R"({"durationSeconds":18446744073709551616})", none_marker},
      {R"({"durationSeconds":true})", none_marker},
      {R"({"logo":5})", none_marker},
      {R"({"overview":false})", none_marker},
      {R"({"snapshotFilename":{}})", none_marker},
      {R"({"programTitle":["x"]})", none_marker},
      // Not an object, or not JSON.
      {"null", none_marker},
      {"[]", none_marker},
      {R"("x")", none_marker},
      {"3", none_marker},
      {"", none_marker},
      {"{", none_marker},
      {R"({"logo":"a"} x)", none_marker},
      {R"({"logo":"a",})", none_marker},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::optional<recordingMetadata> got = DecodeMetadataJSON(c.json);
    if (c.want == none_marker) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A metadata string of exactly `chars` base64url characters (chars % 4 !=
// 1), whose JSON is a record with a long overview.
std::string MetadataStringOfLength(size_t chars) {
  const size_t bytes = chars / 4 * 3 + (chars % 4 == 0 ? 0 : chars % 4 - 1);
  const std::string frame = R"({"overview":""})";
  const recordingMetadata m = Meta().Overview(std::string(bytes - frame.size(), 'o'));
  std::string s = encodeRecordingMetadata(m);
  EXPECT_EQ(s.size(), chars);
  return s;
}

TEST(MetadataStringTest, RoundTripsAndRefusesWhatIsNotStrictBase64URL) {
  const recordingMetadata full = Full();
  const std::string text = encodeRecordingMetadata(full);
  EXPECT_EQ(
      text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_EQ(decodeRecordingMetadata(text), std::optional<recordingMetadata>(full));
  EXPECT_EQ(encodeRecordingMetadata({}), "e30");  // "{}"

  // {"logo":"?>"} encodes to bytes whose standard base64 holds "+" and "/".
  const std::string json = R"({"logo":"??>"})";
  const std::string url = encodeBase64URL(json);
  ASSERT_NE(url.find_first_of("-_"), std::string::npos) << url;
  std::string standard = url;
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  EXPECT_TRUE(decodeRecordingMetadata(url).has_value());
  EXPECT_FALSE(decodeRecordingMetadata(standard).has_value()) << standard;

  struct Case {
    const char* name;
    std::string text;
  } refused[] = {
      {"empty", ""},
      {"only white space", " \t\n "},
      {"padding", encodeBase64URL("{}") + "="},
      {"padded group", encodeBase64URL(R"({"a":1})") + "=="},
      {"leading space", " " + text},
      {"trailing line feed", text + "\n"},
      {"not JSON", encodeBase64URL("hello")},
      {"top-level null", encodeBase64URL("null")},
      {"array", encodeBase64URL("[1]")},
      {"wrong type", encodeBase64URL(R"({"durationSeconds":"60"})")},
      {"fraction", encodeBase64URL(R"({"durationSeconds":60.5})")},
      {"out of range", encodeBase64URL(R"({"durationSeconds":4294967296})")},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decodeRecordingMetadata(c.text).has_value());
  }
  EXPECT_EQ(decodeRecordingMetadata(encodeBase64URL(R"({"ChannelTitle":"A"})")),
            std::optional<recordingMetadata>(recordingMetadata(Meta().Channel("A"))));
}

TEST(MetadataStringTest, LengthLimitCountsTheTextAsGiven) {
  EXPECT_TRUE(decodeRecordingMetadata(MetadataStringOfLength(65535)).has_value());
  EXPECT_TRUE(decodeRecordingMetadata(MetadataStringOfLength(65536)).has_value());
  // 65,538 characters are valid base64url (65,537 never are: 4k+1), so
  // only the limit refuses them.
  const std::string over = MetadataStringOfLength(65538);
  ASSERT_TRUE(DecodeBase64URL(over).has_value());
  EXPECT_FALSE(decodeRecordingMetadata(over).has_value());
  EXPECT_FALSE(decodeRecordingMetadata(MetadataStringOfLength(65536) + "A").has_value());
}

// A client's string may nest an ignored value as deep as its length allows.
TEST(MetadataStringTest, DeeplyNestedUnknownValueIsReadWithoutRecursion) {
  const std::string json =
      R"({"channelTitle":"A","x":)" + std::string(20000, '[') + std::string(20000, ']') + "}";
  EXPECT_EQ(decodeRecordingMetadata(encodeBase64URL(json)),
            std::optional<recordingMetadata>(Meta().Channel("A")));
}

TEST(MetadataStringTest, FromScheduledEntry) {
  struct Case {
    const char* desc;
    const char* want;
  } cases[] = {
      {"u|n|1|2", ""},  // four fields
      {"u|n|1|2|abc", "abc"}, {"u|n|1|2|abc|x", "abc"}, {"u|n|1|2|", ""}, {"", ""},
      {"||||e30", "e30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desc);
    EXPECT_EQ(metadataStringFromDesc(c.desc), c.want);
  }
}

class SidecarTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string Rec(const std::string& name) const { return dir_.Sub(name); }
};

TEST_F(SidecarTest, SaveWritesOneLineWithMode0644AndReplacesThroughARename) {
  const std::string rec = Rec("News_20240101_200000.ts");
  saveRecordingMetadata(Full(), rec);
  const std::string want = *EncodeMetadataJSON(Full());
  EXPECT_EQ(dir_.Get("News_20240101_200000.meta.json"), want);
  EXPECT_EQ(dir_.Mode("News_20240101_200000.meta.json"), 0644);

  saveRecordingMetadata(recordingMetadata(Meta().Duration(60)), rec);
  EXPECT_EQ(dir_.Get("News_20240101_200000.meta.json"), R"({"durationSeconds":60})");
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"News_20240101_200000.meta.json"})
      << "a temporary file was left behind";

  // The .mp4 of the same recording shares the sidecar.
  EXPECT_EQ(loadRecordingMetadata(Rec("News_20240101_200000.mp4")),
            std::optional<recordingMetadata>(recordingMetadata(Meta().Duration(60))));

  saveRecordingMetadata(Full(), "");                       // nothing to do
  saveRecordingMetadata(Full(), Rec("missing/dir/x.ts"));  // failure ignored
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"News_20240101_200000.meta.json"});
}

TEST_F(SidecarTest, LoadGivesNoneForMissingOrUnreadableSidecars) {
  EXPECT_FALSE(loadRecordingMetadata("").has_value());
  EXPECT_FALSE(loadRecordingMetadata(Rec("a.ts")).has_value());
  dir_.Put("a.meta.json", R"({"durationSeconds":"3600","channelTitle":"A"})");
  EXPECT_FALSE(loadRecordingMetadata(Rec("a.ts")).has_value());
  dir_.Put("a.meta.json", "null");
  EXPECT_FALSE(loadRecordingMetadata(Rec("a.ts")).has_value());
  std::filesystem::create_directory(dir_.Sub("b.meta.json"));
  EXPECT_FALSE(loadRecordingMetadata(Rec("b.ts")).has_value());
  dir_.Put("c.meta.json", R"({"ChannelTitle":"C"})");
  EXPECT_EQ(loadRecordingMetadata(Rec("c.ts")),
            std::optional<recordingMetadata>(recordingMetadata(Meta().Channel("C"))));
}

TEST_F(SidecarTest, TruncatedSidecarAtEveryLengthFailsCleanly) {
  const std::string full = *EncodeMetadataJSON(Full());
  for (size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    dir_.Put("t.meta.json", full.substr(0, n));
    EXPECT_FALSE(loadRecordingMetadata(Rec("t.ts")).has_value());
  }
  dir_.Put("t.meta.json", full);
  EXPECT_EQ(loadRecordingMetadata(Rec("t.ts")), std::optional<recordingMetadata>(Full()));

  // The same for the metadata string: a cut never reads as a record.
  const std::string text = encodeRecordingMetadata(Full());
  for (size_t n = 0; n < text.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(decodeRecordingMetadata(text.substr(0, n)).has_value());
  }
}

TEST_F(SidecarTest, EnsureWritesOnlyAMissingSidecar) {
  ensureRecordingMetadataExists(Rec("a.ts"), std::nullopt);
  EXPECT_EQ(dir_.Get("a.meta.json"), "{}");
  EXPECT_EQ(dir_.Mode("a.meta.json"), 0644);

  ensureRecordingMetadataExists(Rec("b.ts"), Full());
  EXPECT_EQ(loadRecordingMetadata(Rec("b.ts")), std::optional<recordingMetadata>(Full()));

  // An existing sidecar is kept, even one that cannot be read.
  ensureRecordingMetadataExists(Rec("b.ts"), recordingMetadata(Meta().Overview("other")));
  EXPECT_EQ(loadRecordingMetadata(Rec("b.ts")), std::optional<recordingMetadata>(Full()));
  dir_.Put("c.meta.json", "{garbage");
  ensureRecordingMetadataExists(Rec("c.ts"), Full());
  EXPECT_EQ(dir_.Get("c.meta.json"), "{garbage");

  ensureRecordingMetadataExists("", Full());
  EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"a.meta.json", "b.meta.json", "c.meta.json"}));
}

TEST_F(SidecarTest, UpdateStartsFromTheSidecarOrAnEmptyRecord) {
  EXPECT_EQ(UpdateRecordingMetadata("", [](recordingMetadata&) {}).code(),
            StatusCode::kInvalidArgument);

  // No sidecar: the change applies to an empty record.
  ASSERT_TRUE(UpdateRecordingMetadata(Rec("a.ts"), [](recordingMetadata& m) {
                m.SnapshotFilename = "a.jpg";
              }).ok());
  EXPECT_EQ(dir_.Get("a.meta.json"), R"({"snapshotFilename":"a.jpg"})");

  // A sidecar with titles and length keeps them.
  saveRecordingMetadata(Full(), Rec("b.ts"));
  ASSERT_TRUE(UpdateRecordingMetadata(Rec("b.ts"), [](recordingMetadata& m) {
                m.SnapshotFilename = "b.jpg";
              }).ok());
  recordingMetadata want = Full();
  want.SnapshotFilename = "b.jpg";
  EXPECT_EQ(loadRecordingMetadata(Rec("b.ts")), std::optional<recordingMetadata>(want));

  // A failed write leaves nothing behind.
  EXPECT_FALSE(UpdateRecordingMetadata(Rec("missing/c.ts"), [](recordingMetadata&) {}).ok());
}

// Several threads update one recording's sidecar at once, through different
// spellings of its path (.ts and .mp4, doubled separators, "."), while a
// reader loads it. Every increment must survive, and the reader must never
// find the sidecar missing or half written.
TEST_F(SidecarTest, ConcurrentUpdatesOfOneRecordingLoseNothing) {
  const std::vector<std::string> spellings = {
      dir_.path() + "/Show_20240101_200000.ts", dir_.path() + "//Show_20240101_200000.mp4",
      dir_.path() + "/./Show_20240101_200000.ts", dir_.path() + "/Show_20240101_200000.mkv"};
  saveRecordingMetadata(recordingMetadata(Meta().Channel("Alpha")), spellings[0]);

  constexpr int kThreads = 4;
  constexpr int kUpdatesEach = 50;
  std::atomic<bool> writers_done{false};
  std::atomic<int> reads{0}, bad_reads{0};
  std::thread reader([&] {
    // Bounded: stops when the writers are done, or after 100,000 reads.
    for (int i = 0; i < 100000 && !writers_done.load(); ++i) {
      std::optional<recordingMetadata> m = loadRecordingMetadata(spellings[0]);
      reads.fetch_add(1);
      if (!m || m->ChannelTitle != "Alpha") bad_reads.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kUpdatesEach; ++i) {
        const std::string& path = spellings[(t + i) % spellings.size()];
        Status st = UpdateRecordingMetadata(path, [t](recordingMetadata& m) {
          m.DurationSeconds += 1;
          m.Overview += static_cast<char>('a' + t);
        });
        if (!st.ok()) failed.fetch_add(1);
      }
    });
  }
  for (std::thread& w : writers) w.join();
  writers_done = true;
  reader.join();

  EXPECT_EQ(failed.load(), 0);
  std::optional<recordingMetadata> m = loadRecordingMetadata(spellings[0]);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->ChannelTitle, "Alpha");
  EXPECT_EQ(m->DurationSeconds, kThreads * kUpdatesEach);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(std::count(m->Overview.begin(), m->Overview.end(), 'a' + t), kUpdatesEach);
  }
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"Show_20240101_200000.meta.json"});
}

}  // namespace
}  // namespace lumra::library
