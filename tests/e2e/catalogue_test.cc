// The recording commands of the line protocol against the real binary:
// listing with URLs for a local client, and deletion.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace
}  // namespace lumra::e2e
