/*
 * Checks which logo values count as remote URLs, which file each value maps to, and what a
 * download does to the record, its sidecar and the directory. The first two tests are plain tables
 * over strings. The download tests share a fixture that pairs a temporary directory with a
 * loopback HTTP server, where Answer picks the reply by request path. They write a sidecar through
 * Started, call downloadLogoIfNeeded, and then compare the record, the sidecar text, the
 * directory's names or the number of requests served.
 */
#include "library/logo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "library/metadata.h"
#include "library/testing.h"
#include "testing/loopback_http_server.h"

namespace lumra::library {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::TempDir;

// Only syntax and scheme decide, and nothing is looked up. Among the refused rows, "1http" has a
// scheme that begins with a digit, "%zz" is no hexadecimal escape, "80a" is no port number, and
// the \xC3\xA9 bytes are not ASCII.
TEST(IsRemoteLogoURLTest, Table) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"http://logos.example/a.png", true},
      {"HTTPS://logos.example/a.png", true},
      {"HtTp://logos.example", true},
      {"https://user:pw@logos.example:8443/a.png?s=1#top", true},
      {"http://[::1]:8080/a.png", true},
      {"http://127.0.0.1/a%20b.png", true},
      {"http:a.png", true},  // valid syntax; fetching it fails later
      {"ftp://logos.example/a.png", false},
      {"file:///share/logo.png", false},
      {"/share/logo.png", false},
      {"logo.png", false},
      {"", false},
      {"://logos.example/a.png", false},
      {"1http://logos.example/", false},
      {" http://logos.example/a.png", false},
      {"http://logos example/a.png", false},
      {"http://logos.example/a b.png", false},
      {"http://logos.example/%zz.png", false},
      {"http://logos.example/caf\xC3\xA9.png", false},
      {"http://[zz]/a.png", false},
      {"http://logos.example:80a/", false},
      {"http://logos.example/a.png\n", false},
  };
  // The trace names the failing row, and EXPECT lets the remaining rows run after a failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isRemoteLogoURL(c.text), c.want);
  }
}

// For "A.JPEG?x=1.gif#y.ico" only the path counts, so the name gets ".JPEG" and ignores the
// endings of query and fragment. "img.svg/" ends in a slash, so no last element supplies an
// extension and ".png" is used. The ftp value is not remote, so it is joined to "/rec" like a file
// name, and the join folds its "//" into "/". The "News.ts" row has no directory, and its logo
// name gets none either.
TEST(RecordingLogoFileURLTest, Table) {
  const std::string rec = "/rec/News_20240101_200000.ts";
  struct Case {
    std::string recording;
    const char* logo;
    LogoFile want;
  } cases[] = {
      {rec, "", {"", false}},
      {rec, "/share/logo.png", {"/share/logo.png", true}},
      {rec, "News_logo.png", {"/rec/News_logo.png", true}},
      {rec, "ftp://h/a.png", {"/rec/ftp:/h/a.png", true}},
      {rec, "http://h/img/alpha.svg", {"/rec/News_20240101_200000_logo.svg", false}},
      {rec, "http://h/img/alpha", {"/rec/News_20240101_200000_logo.png", false}},
      {rec, "http://h", {"/rec/News_20240101_200000_logo.png", false}},
      {rec, "http://h/img.svg/", {"/rec/News_20240101_200000_logo.png", false}},
      {rec, "https://h/A.JPEG?x=1.gif#y.ico", {"/rec/News_20240101_200000_logo.JPEG", false}},
      {rec, "http://h/a.p%6Eg", {"/rec/News_20240101_200000_logo.png", false}},
      {rec, "http://h/a.WebP", {"/rec/News_20240101_200000_logo.WebP", false}},
      {rec, "http://h/a.ico", {"/rec/News_20240101_200000_logo.ico", false}},
      {rec, "http://h/a.gif", {"/rec/News_20240101_200000_logo.gif", false}},
      {rec, "http://h/a.jpg", {"/rec/News_20240101_200000_logo.jpg", false}},
      // Extensions that are no picture give ".png": never a name the
      // catalogue would list as a recording, or any other odd name.
      {rec, "http://h/live.ts", {"/rec/News_20240101_200000_logo.png", false}},
      {rec, "http://h/a.mp4", {"/rec/News_20240101_200000_logo.png", false}},
      {rec, "http://h/a.meta.json", {"/rec/News_20240101_200000_logo.png", false}},
      {rec, "http://h/a.png%2F..%2F..%2Fx", {"/rec/News_20240101_200000_logo.png", false}},
      {"News.ts", "http://h/a.gif", {"News_logo.gif", false}},
  };
  // The comparison covers both the path and the local flag of LogoFile.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logo);
    EXPECT_EQ(recordingLogoFileURL(c.recording, c.logo), c.want);
  }
}

using LogoServer = ::lumra::testing::LoopbackHttpServer;

// The same small body is served for /live.ts and /plain too, so the stored file's extension can
// only come from the URL, not from the content.
constexpr std::string_view kSVG = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";

// The paths the test server knows.
void Answer(int fd, const ::lumra::testing::HttpRequest& request) {
  // The reply depends on the request target alone. A path without a branch of its own, such as
  // /missing.png, falls through to the 404.
  const std::string target = request.target();
  if (target == "/img/alpha.svg" || target == "/live.ts" || target == "/plain") {
    LogoServer::Respond(fd, "200 OK", kSVG);
  } else if (target == "/empty.png") {
    // A success status without a body, which must not leave an empty logo file behind.
    LogoServer::Respond(fd, "200 OK", "");
  } else if (target == "/big.png") {
    // No declared length: the body is cut off by the cap while it streams.
    LogoServer::WriteAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    // 65,536 bytes are four times the 16,384 that Quick allows, so the cap is crossed in the
    // middle of the body.
    LogoServer::WriteAll(fd, std::string(64 * 1024, 'x'));
  } else if (target == "/huge.png") {
    // 5,242,881 is 5 * 1024 * 1024 + 1, one byte more than five mebibytes.
    LogoServer::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5242881\r\n\r\n");
    LogoServer::WriteAll(fd, std::string(5242881, 'x'));
  } else if (target == "/silent.png") {
    // The connection stays open without a reply until the client closes it, so only the client's
    // time limit or a stop request ends the exchange.
    LogoServer::WaitForClientClose(fd);
  } else if (target == "/moved.png") {
    // The Location is relative and ends in another extension than the requested path. This lets a
    // test tell whether the file is named after the first URL or the redirect target.
    LogoServer::WriteAll(fd,
                         "HTTP/1.1 302 Found\r\nLocation: /img/alpha.svg\r\n"
                         "Content-Length: 0\r\nConnection: close\r\n\r\n");
  } else if (target == "/to-ftp.png") {
    // The redirect leaves http for a scheme that the download must refuse to follow.
    LogoServer::WriteAll(fd,
                         "HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/a.png\r\n"
                         "Content-Length: 0\r\nConnection: close\r\n\r\n");
  } else {
    // The 404 carries a body, so the status has to cause the refusal, not a lack of bytes.
    LogoServer::Respond(fd, "404 Not Found", "not here");
  }
}

// GoogleTest builds a new fixture object for each test, so files and request counts do not carry
// over from one test to the next.
class LogoDownloadTest : public ::testing::Test {
 protected:
  // The recording file itself is not created by these tests: the code under test only derives
  // names from its path. Dropping ".ts" and adding ".meta.json" gives kSidecar, so the two
  // constants must change together.
  static constexpr const char* kRec = "News_20240101_200000.ts";
  static constexpr const char* kSidecar = "News_20240101_200000.meta.json";

  std::string Rec() const { return dir_.Sub(kRec); }
  // Short limits, so that a test never waits for the real 8 s.
  static LogoFetchOptions Quick() {
    // The cap has to lie between the small SVG body, which must pass, and the 64 KiB of /big.png,
    // which must not.
    LogoFetchOptions o;
    o.total_limit = milliseconds(300);
    o.max_bytes = 16 * 1024;
    return o;
  }

  // ExpectUntouched checks that a failed download left the record, the
  // sidecar and the directory as they were.
  void ExpectUntouched(const recordingMetadata& m, const std::string& url) {
    EXPECT_EQ(m.Logo, url);
    EXPECT_EQ(dir_.Get(kSidecar), R"({"channelTitle":"Alpha"})");
    // The exact list also catches a temporary file left behind by an aborted download.
    EXPECT_EQ(dir_.Names(), std::vector<std::string>{kSidecar});
  }
  // The sidecar is saved before the URL is set, so it starts without a "logo" key. A logo found
  // there later must have been written by the download.
  recordingMetadata Started(const std::string& url) {
    recordingMetadata m;
    m.ChannelTitle = "Alpha";
    saveRecordingMetadata(m, Rec());
    m.Logo = url;
    return m;
  }

  TempDir dir_;
  LogoServer server_{Answer};
};

TEST_F(LogoDownloadTest, StoresTheLogoAndPointsTheRecordAtIt) {
  recordingMetadata m = Started(server_.url("/img/alpha.svg"));
  downloadLogoIfNeeded(&m, Rec(), {}, Quick());
  EXPECT_EQ(m.Logo, "News_20240101_200000_logo.svg");
  EXPECT_EQ(dir_.Get("News_20240101_200000_logo.svg"), kSVG);
  EXPECT_EQ(dir_.Mode("News_20240101_200000_logo.svg"), 0644);
  // "logo" comes first although it was added last, because the encoder emits keys in field order.
  EXPECT_EQ(dir_.Get(kSidecar),
            R"({"logo":"News_20240101_200000_logo.svg","channelTitle":"Alpha"})");
  // The sidecar is listed first because "." sorts before "_" in byte order. Two names and no more
  // means that the temporary file was renamed, not copied.
  EXPECT_EQ(dir_.Names(), (std::vector<std::string>{kSidecar, "News_20240101_200000_logo.svg"}));
  EXPECT_EQ(server_.request_count(), 1u);
}

// The capture runs beside the download: a snapshot name and a duration
// written to the sidecar meanwhile survive; only the logo is added.
TEST_F(LogoDownloadTest, KeepsWhatOthersWroteToTheSidecarMeanwhile) {
  recordingMetadata m = Started(server_.url("/img/alpha.svg"));
  // The update comes after m was made, so m knows neither field. If the download saved the whole
  // of m, both would be lost. ASSERT stops the test here if this setup fails.
  ASSERT_TRUE(UpdateRecordingMetadata(Rec(), [](recordingMetadata& r) {
                r.SnapshotFilename = "News_20240101_200000.jpg";
                r.DurationSeconds = 60;
              }).ok());
  downloadLogoIfNeeded(&m, Rec(), {}, Quick());
  EXPECT_EQ(dir_.Get(kSidecar),
            R"({"logo":"News_20240101_200000_logo.svg","snapshotFilename":)"
            R"("News_20240101_200000.jpg","channelTitle":"Alpha","durationSeconds":60})");
}

// For /moved.png the bytes come from /img/alpha.svg, yet the file is named after the URL in the
// record and ends in ".png".
TEST_F(LogoDownloadTest, LogoNamesTakeOnlyPictureExtensions) {
  struct Case {
    const char* path;
    const char* file;
  } cases[] = {
      {"/live.ts", "News_20240101_200000_logo.png"},
      {"/plain", "News_20240101_200000_logo.png"},
      {"/moved.png", "News_20240101_200000_logo.png"},  // after a redirect
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    recordingMetadata m = Started(server_.url(c.path));
    downloadLogoIfNeeded(&m, Rec(), {}, Quick());
    EXPECT_EQ(m.Logo, c.file);
    EXPECT_EQ(dir_.Get(c.file), kSVG);
    EXPECT_EQ(dir_.Names(), (std::vector<std::string>{kSidecar, c.file}));
    // All three rows map to the same file name. Without the removal the next row would find the
    // file and pass without making a request.
    std::filesystem::remove(dir_.Sub(c.file));
  }
}

TEST_F(LogoDownloadTest, FailuresLeaveRecordSidecarAndDirectoryAsTheyWere) {
  struct Case {
    const char* why;
    const char* path;
  } cases[] = {
      {"404", "/missing.png"},
      {"empty 200", "/empty.png"},
      {"body over the cap, no declared length", "/big.png"},
      {"never answers", "/silent.png"},
      {"redirect to ftp", "/to-ftp.png"},
  };
  // The server is shared by all rows, so its counter is compared with a running total.
  size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string url = server_.url(c.path);
    recordingMetadata m = Started(url);
    const auto start = SteadyClock::now();
    downloadLogoIfNeeded(&m, Rec(), {}, Quick());
    // The injected 300 ms limit ends a silent server long before the 8 s
    // a real download is given.
    EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(5));
    ExpectUntouched(m, url);
    // Exactly one more request per row: a failure is not retried within the call, and the ftp
    // redirect brings no second request.
    EXPECT_EQ(server_.request_count(), ++requests);
  }
  // Nothing was left that would pass for a downloaded logo: the next try
  // asks again.
  recordingMetadata m = Started(server_.url("/missing.png"));
  downloadLogoIfNeeded(&m, Rec(), {}, Quick());
  EXPECT_EQ(server_.request_count(), requests + 1);
}

TEST_F(LogoDownloadTest, TheDefaultCapRefusesABodyOverFiveMebibytes) {
  const std::string url = server_.url("/huge.png");
  recordingMetadata m = Started(url);
  LogoFetchOptions options;  // the real cap, and the real 8 s limit
  downloadLogoIfNeeded(&m, Rec(), {}, options);
  ExpectUntouched(m, url);
  // The refused body was asked for once and not tried again.
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(LogoDownloadTest, AnExistingLogoFileIsUsedWithoutARequest) {
  // The content differs from what the server would send, so an unwanted download would show in the
  // file as well as in the request count.
  dir_.Put("News_20240101_200000_logo.svg", "old");
  recordingMetadata m = Started(server_.url("/img/alpha.svg"));
  downloadLogoIfNeeded(&m, Rec(), {}, Quick());
  EXPECT_EQ(m.Logo, "News_20240101_200000_logo.svg");
  EXPECT_EQ(dir_.Get("News_20240101_200000_logo.svg"), "old");
  EXPECT_EQ(dir_.Get(kSidecar),
            R"({"logo":"News_20240101_200000_logo.svg","channelTitle":"Alpha"})");
  EXPECT_EQ(server_.request_count(), 0u);
}

// The calls cover a null record, a local logo, an empty logo and an empty recording path. The last
// one uses a URL that the server would answer, so only the empty path can hold it back.
TEST_F(LogoDownloadTest, NothingHappensWithoutARemoteLogo) {
  recordingMetadata local = Started("/share/logo.png");
  recordingMetadata empty = Started("");
  recordingMetadata remote = Started(server_.url("/img/alpha.svg"));
  downloadLogoIfNeeded(nullptr, Rec(), {}, Quick());
  downloadLogoIfNeeded(&local, Rec(), {}, Quick());
  downloadLogoIfNeeded(&empty, Rec(), {}, Quick());
  downloadLogoIfNeeded(&remote, "", {}, Quick());
  EXPECT_EQ(local.Logo, "/share/logo.png");
  EXPECT_EQ(empty.Logo, "");
  EXPECT_EQ(remote.Logo, server_.url("/img/alpha.svg"));
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{kSidecar});
  EXPECT_EQ(server_.request_count(), 0u);
}

// A stop request (shutdown) ends a download in flight at once, long before
// its limit.
TEST_F(LogoDownloadTest, AStopRequestEndsADownloadInFlight) {
  const std::string url = server_.url("/silent.png");
  recordingMetadata m = Started(url);
  std::stop_source stop;
  std::thread stopper([&] {
    // Waiting for the request makes the stop arrive while the download is in flight, not before it
    // starts. If no request arrives, no stop is requested and the stop_requested check below
    // fails.
    if (server_.WaitForRequests(1)) stop.request_stop();
  });
  const auto start = SteadyClock::now();
  // The default limit is longer than the five seconds allowed below, so finishing in time shows
  // that the stop ended the download, not the timeout.
  downloadLogoIfNeeded(&m, Rec(), stop.get_token());  // the real 8 s limit
  const auto took = SteadyClock::now() - start;
  // The thread uses stop by reference and must end before stop goes out of scope. Destroying a
  // std::thread that is still joinable would also terminate the program.
  stopper.join();
  EXPECT_TRUE(stop.stop_requested());
  EXPECT_LT(took, std::chrono::seconds(5));
  ExpectUntouched(m, url);
}

}  // namespace
}  // namespace lumra::library
