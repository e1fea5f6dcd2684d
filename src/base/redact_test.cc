#include "base/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace lumra {
namespace {

TEST(RedactTest, MasksThePasswordOfEveryURLInAText) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"http://user:secret@host/live.m3u8", "http://user:***@host/live.m3u8"},
      {"url=https://u:p@10.0.0.1:8080/a.ts?x=1 name=News",
       "url=https://u:***@10.0.0.1:8080/a.ts?x=1 name=News"},
      // Any scheme, any letter case; a URL without a path ends at white
      // space or at the end of the text.
      {"RTSP://Admin:Pw@cam", "RTSP://Admin:***@cam"},
      {"rtmp://a:b@h: Connection refused", "rtmp://a:***@h: Connection refused"},
      // Every URL of the line, also after one that needs nothing.
      {"from http://h/x to http://a:1@h/y and ftp://b:2@g",
       "from http://h/x to http://a:***@h/y and ftp://b:***@g"},
      // ffmpeg's errors quote the URL.
      {"[http @ 0x1] Opening 'http://u:pw@127.0.0.1:9/i.m3u8' for reading",
       "[http @ 0x1] Opening 'http://u:***@127.0.0.1:9/i.m3u8' for reading"},
      // An unencoded '@' or ':' inside the password is masked with it.
      {"http://u:p@ss:w@h/", "http://u:***@h/"},
      {"http://:only@h/", "http://:***@h/"},
      // Nothing to hide.
      {"http://user@host/live.ts", "http://user@host/live.ts"},
      {"http://host/a:b@c", "http://host/a:b@c"},
      {"http://host/?u=a:b@c", "http://host/?u=a:b@c"},
      {"http://host:8080/x", "http://host:8080/x"},
      {"no url at all: a:b@c", "no url at all: a:b@c"},
      {"://", "://"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactURLPasswords(c.in), c.want);
  }
}

}  // namespace
}  // namespace lumra
