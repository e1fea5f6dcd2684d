#include "recording/format.h"

#include <gtest/gtest.h>

namespace lumra::recording {
namespace {

TEST(RecordingFormat, ClassifiesByPathThenWholeUrl) {
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"", "unknown"},
      {"http://h/live/index.M3U8", "hls"},
      {"http://h/a.m3u8x/b.ts", "hls"},  // contained, not only at the end
      {"http://h/manifest.mpd?x=1", "dash"},
      {"http://h/stream.ts", "ts"},
      {"http://h/stream.TS?token=abc", "ts"},  // the query does not hide it
      {"http://h/stream.ts#frag", "ts"},
      {"http://h/movie.mp4", "mp4"},
      {"http://h/movie.mkv", "mkv"},
      {"http://h/play?type=m3u8", "hls"},  // only in the query
      {"http://h/play?f=mpd", "dash"},
      {"http://h/x.ts.mp4", "mp4"},
      {"http://h/stream%2Ets", "ts"},  // the path is decoded
      {"http://h/", "unknown"},
      {"http://h", "unknown"},
      {"http://h?x=a.ts", "ts"},     // empty path: the whole URL decides
      {"http://h/bad%zz.ts", "ts"},  // does not parse: the whole URL ends in .ts
      {"http://h/bad%zz.ts?q", "unknown"},
      {"stream.ts", "ts"},
      {"http://h/a.ts ", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(recordingFormat(c.url), c.want);
  }
}

TEST(RecordingFormat, NativeIngestOnlyForTransportStreamsOverHttp) {
  const struct {
    const char* url;
    bool want;
  } cases[] = {
      {"http://example.com/live.ts", true},
      {"HTTPS://example.com:8443/live.ts?t=1", true},
      {"http://user:pw@10.0.0.1/ch/1.ts", true},
      {"http://[::1]:8080/a.ts", true},
      {"http://example.com/live.m3u8", false},
      {"http://example.com/live", false},
      {"ftp://example.com/live.ts", false},
      {"rtsp://example.com/live.ts", false},
      {"file:///srv/live.ts", false},  // no host
      {"http:///live.ts", false},
      {"http:live.ts", false},  // opaque: no host
      {"//example.com/live.ts", false},
      {"/live.ts", false},
      {"http://exa mple.com/live.ts", false},
      {"http://example.com:80x/live.ts", false},
      {"http://example.com/a\x01.ts", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(supportsNativeHTTPIngestForURL(c.url), c.want);
  }
}

}  // namespace
}  // namespace lumra::recording
