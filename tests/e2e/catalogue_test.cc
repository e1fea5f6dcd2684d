// The recording commands of the line protocol against the real binary:
// listing with URLs for a local client, and deletion.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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
