// The recording commands of the line protocol against the real binary:
// listing with URLs for a local client, and deletion.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/client.h"
#include "e2e/netns.h"
#include "e2e/server_process.h"

namespace lumra::e2e {
namespace {

namespace fs = std::filesystem;

void Put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(CatalogueCommands, ListAndDeleteOverTheLineProtocol) {
  ServerProcess server;
  const std::string dir = server.recordings_dir();
  const int port = server.port();
  auto command = [&](const std::string& line) {
    return Exchange(port, line + "\n", false, NextLoopbackSource());
  };

  EXPECT_EQ(command("listRecordings"), "\n");
  Put(dir + "/A_20240101_200000.ts", "x");
  Put(dir + "/A_20240101_200000.mp4", "x");
  Put(dir + "/A_20240101_200000.jpg", "jpeg");
  Put(dir + "/A_20240101_200000.meta.json", R"({"durationSeconds":12,"programTitle":"P"})");
  Put(dir + "/notes.txt", "x");

  // A loopback client gets the server's local address (or 127.0.0.1) and
  // the port it is listening on; every URL carries the access token.
  const std::string reply = command("listRecordings");
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply.back(), '\n');
  EXPECT_EQ(reply.find('\n'), reply.size() - 1) << reply;  // one recording
  const std::string suffix = ":" + std::to_string(port) + "/recordings/A_20240101_200000.ts?token=";
  EXPECT_NE(reply.find(suffix), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"("duration":12,"snapshotURL":"http://)"), std::string::npos) << reply;
  EXPECT_NE(reply.find("/recordings/A_20240101_200000.jpg?token="), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"("programTitle":"P"})"), std::string::npos) << reply;

  EXPECT_EQ(command("deleteRecording"), "ERROR: Invalid arguments\n");
  EXPECT_EQ(command("deleteRecording .."), "ERROR: Failed to delete file\n");
  EXPECT_EQ(command("deleteRecording A_20240101_200000.ts"), "SUCCESS\n");
  EXPECT_TRUE(server.WaitForOutput("deleted recording: " + dir + "/A_20240101_200000.ts\n"))
      << server.output();
  EXPECT_EQ(command("listRecordings"), "\n");
  EXPECT_FALSE(fs::exists(dir + "/A_20240101_200000.mp4"));
  EXPECT_FALSE(fs::exists(dir + "/A_20240101_200000.jpg"));
  EXPECT_TRUE(fs::exists(dir + "/notes.txt"));

  Put(dir + "/B.mkv", "x");
  fs::create_directory(dir + "/B.mkv_parts");
  EXPECT_EQ(command("deleteAllRecordings"), "SUCCESS\n");
  EXPECT_FALSE(fs::exists(dir + "/B.mkv"));
  EXPECT_FALSE(fs::exists(dir + "/B.mkv_parts"));
  EXPECT_TRUE(fs::exists(dir + "/notes.txt"));
  // A wiped folder leaves its trace in the log.
  EXPECT_TRUE(server.WaitForOutput("deleted recording: " + dir + "/B.mkv\n")) << server.output();
  EXPECT_TRUE(server.WaitForOutput("deleted all recordings: 1 removed from " + dir + "\n"))
      << server.output();
}

// A recording referred to by an absolute path through a link to a directory
// elsewhere is not deleted, and nothing there is touched.
TEST(CatalogueCommands, DeletionThroughALinkToADirectoryElsewhereIsRefused) {
  ServerProcess server;
  const std::string dir = server.recordings_dir();
  TempDir elsewhere;
  for (const char* f : {"holiday.mp4", "holiday.ts", "holiday.meta.json", "holiday.jpg"}) {
    Put(elsewhere.Sub(f), "keep");
  }
  fs::create_directory_symlink(elsewhere.path(), dir + "/link");
  auto command = [&](const std::string& line) {
    return Exchange(server.port(), line + "\n", false, NextLoopbackSource());
  };

  EXPECT_EQ(command("deleteRecording " + dir + "/link/holiday.mp4"),
            "ERROR: Failed to delete file\n");
  EXPECT_EQ(command("deleteRecording " + dir + "/./link/../link/holiday.ts"),
            "ERROR: Failed to delete file\n");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(elsewhere.path())) {
    left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"holiday.jpg", "holiday.meta.json", "holiday.mp4",
                                            "holiday.ts"}));
  EXPECT_TRUE(fs::is_symlink(dir + "/link"));
  EXPECT_EQ(server.output().find("deleted recording"), std::string::npos) << server.output();
}

// Count returns how often text occurs in the server's output.
int Count(ServerProcess& server, const std::string& text) {
  const std::string out = server.output();
  int n = 0;
  for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
  return n;
}

// Hidden files (a merge being written, the metadata a Mac leaves on a
// share) are neither listed nor pictured; a recording whose picture failed
// is not tried again on every listing, only once it changes. The server's
// ffmpeg stand-in fails every snapshot attempt.
TEST(CatalogueCommands, HiddenFilesAndFailedPicturesOnRepeatedListings) {
  ServerProcess server;
  const std::string dir = server.recordings_dir();
  auto list = [&] {
    return Exchange(server.port(), "listRecordings\n", false, NextLoopbackSource());
  };
  Put(dir + "/Bad.mp4", "not video");
  Put(dir + "/._Bad.mp4", "mac metadata");
  Put(dir + "/.Bad.merging.mp4", "half a merge");
  Put(dir + "/._Other.ts", "mac metadata");

  const std::string first = list();
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1) << first;
  EXPECT_NE(first.find("/recordings/Bad.mp4?token="), std::string::npos) << first;
  const std::string failed = "snapshot capture failed: source=" + dir + "/Bad.mp4 ";
  const std::string attempt = "snapshot capture attempt failed: source=" + dir + "/Bad.mp4 ";
  // The first capture makes the snapshot choice, which probes every ffmpeg
  // on the machine.
  ASSERT_TRUE(server.WaitForOutput(failed, std::chrono::seconds(90))) << server.output();
  EXPECT_EQ(Count(server, attempt), 9);

  EXPECT_EQ(list(), first);
  EXPECT_EQ(list(), first);
  // A recording added later is pictured after anything those listings
  // queued; by the end of its series a retry of Bad.mp4 would show.
  Put(dir + "/Later.mp4", "not video");
  list();
  ASSERT_TRUE(server.WaitForOutput("snapshot capture failed: source=" + dir + "/Later.mp4 "))
      << server.output();
  EXPECT_EQ(Count(server, failed), 1) << server.output();
  EXPECT_EQ(Count(server, attempt), 9);

  // Changed: tried once more.
  Put(dir + "/Bad.mp4", "still not video");
  list();
  EXPECT_TRUE(Eventually([&] { return Count(server, failed) == 2; })) << server.output();

  const std::string out = server.output();
  for (const char* hidden : {"._Bad.mp4", ".Bad.merging.mp4", "._Other.ts"}) {
    EXPECT_EQ(out.find(hidden), std::string::npos) << hidden << "\n" << out;
  }
}

// A listing of many recordings without pictures answers at once and
// queues their snapshots, which real ffmpeg then takes two at a time; a
// second listing while they run answers the same.
TEST(CatalogueCommands, ListingBurstQueuesSnapshotsTwoAtATime) {
  ServerOptions options;
  options.real_ffmpeg = true;
  ServerProcess server(options);
  const std::string dir = server.recordings_dir();
  const std::string clip = server.dir().Sub("clip.ts");
  ASSERT_TRUE(RunProgram({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                          "testsrc=size=160x120:rate=10", "-t", "3", "-c:v", "libx264", "-preset",
                          "ultrafast", "-f", "mpegts", clip},
                         nullptr, std::chrono::seconds(30))
                  .ok());
  constexpr int kRecordings = 12;
  for (int i = 0; i < kRecordings; ++i) {
    fs::copy_file(clip, dir + "/Clip" + std::to_string(100 + i) + "_20240101_200000.ts");
  }
  auto pictures = [&] {
    int n = 0;
    for (int i = 0; i < kRecordings; ++i) {
      n += fs::exists(dir + "/Clip" + std::to_string(100 + i) + "_20240101_200000.jpg") ? 1 : 0;
    }
    return n;
  };

  for (int round = 0; round < 2; ++round) {
    const std::string reply =
        Exchange(server.port(), "listRecordings\n", false, NextLoopbackSource());
    EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), kRecordings) << reply;
  }
  // Snapshot runs write into the recordings directory; captures would
  // write to "pipe:1".
  int most = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (pictures() < kRecordings && std::chrono::steady_clock::now() < deadline) {
    most = std::max(most, ChildrenWithArgument(server.pid(), dir));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(pictures(), kRecordings) << server.output();
  EXPECT_GE(most, 1);
  EXPECT_LE(most, 2);
  EXPECT_EQ(server.Stop(), 0) << server.output();
}

}  // namespace
}  // namespace lumra::e2e
