/*
 * Checks how an access token is generated, turned into JSON and back, and kept in a file. The
 * generator tests swap in byte sources with known output, so the expected hex is fixed and each
 * stage can be made to fail: first the primary source, then the device path, then both. The decode
 * and encode tests work on strings alone. The file tests each use their own temporary directory
 * and go through the same JSON form, reading the file back as raw bytes as well as through the
 * reader.
 */
#include "access/access_token.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <set>
#include <string>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace lumra::access {
namespace {

using ::lumra::testing::TempDir;

bool IsUpperHex(const std::string& s) {
  // An empty string passes, so the caller checks the length first.
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

TEST(GenerateAccessTokenTest, SixtyFourUpperHexDigitsAndFreshEachCall) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    std::string token = generateAccessToken();
    ASSERT_EQ(token.size(), 64u) << token;
    EXPECT_TRUE(IsUpperHex(token)) << token;
    seen.insert(token);
  }
  // The set drops duplicates, so 16 entries after 16 calls mean that no token came twice.
  EXPECT_EQ(seen.size(), 16u);
}

TEST(GenerateAccessTokenTest, HexUpperWritesHighNibbleFirst) {
  // 0x0f and 0xf0 tell the nibble order apart: written low nibble first, they would swap to "F0"
  // and "0F". 0x00 shows that leading zeros are kept.
  std::array<unsigned char, 6> bytes{0x00, 0x0f, 0xa5, 0x5a, 0xf0, 0xff};
  EXPECT_EQ(internal::HexUpper(bytes), "000FA55AF0FF");
  EXPECT_EQ(internal::HexUpper({}), "");
}

bool FailingSource(std::span<unsigned char>) { return false; }
bool CountingSource(std::span<unsigned char> out) {
  // Each byte holds its own index, so a 32-byte buffer reads 00 to 1F in hex and a skipped or
  // reordered byte would show.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i);
  return true;
}

TEST(GenerateAccessTokenTest, UsesThePrimarySourceWhenItAnswers) {
  // The device path does not exist, so the expected digits can only come from the primary source.
  EXPECT_EQ(internal::GenerateTokenFrom(CountingSource, "/nonexistent/random"),
            "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
}

TEST(GenerateAccessTokenTest, FallsBackToTheRandomDevice) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string device = dir.path() + "/random";
  // 40 bytes: only the first 32 are taken.
  std::string bytes(40, '\0');
  // Byte 0 is FF, byte 31 is E0 and byte 32 is DF. The expected text ends in E0, which shows where
  // reading stops.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xff - i);
  ASSERT_TRUE(WriteFileReplacing(device, bytes, 0644).ok());
  EXPECT_EQ(internal::GenerateTokenFrom(FailingSource, device.c_str()),
            "FFFEFDFCFBFAF9F8F7F6F5F4F3F2F1F0EFEEEDECEBEAE9E8E7E6E5E4E3E2E1E0");
  // The real device gives unpredictable bytes, so only the length can be checked.
  EXPECT_EQ(internal::GenerateTokenFrom(FailingSource, "/dev/urandom").size(), 64u);
}

TEST(GenerateAccessTokenTest, ReadRandomDeviceNeedsAFullBuffer) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string shortfile = dir.path() + "/short";
  // One byte short of the 32-byte buffer: a partial read must count as failure.
  ASSERT_TRUE(WriteFileReplacing(shortfile, std::string(31, 'x'), 0644).ok());
  std::array<unsigned char, 32> out{};
  EXPECT_FALSE(internal::ReadRandomDevice(shortfile.c_str(), out));
  // /dev/null opens but is at its end at once, while the missing path below already fails to open.
  EXPECT_FALSE(internal::ReadRandomDevice("/dev/null", out));
  EXPECT_FALSE(internal::ReadRandomDevice((dir.path() + "/missing").c_str(), out));
  EXPECT_TRUE(internal::ReadRandomDevice("/dev/urandom", out));
}

TEST(GenerateAccessTokenDeathTest, AbortsWhenNoSourceAnswers) {
  // The "threadsafe" style runs the test binary anew for the dying child instead of only forking,
  // which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(internal::GenerateTokenFrom(FailingSource, "/dev/null"),
               "fatal: no secure random source for the access token");
}

TEST(AccessTokenConfigTest, DecodeTable) {
  struct Case {
    std::string input;
    bool ok;
    std::string token;
  };
  // The accepted rows fix these rules: key case is ignored, the last duplicate wins, unknown and
  // nested members are passed over, and a missing or null token gives "". A token of another type,
  // or text after the object, is an error.
  const Case cases[] = {
      {R"({"token":"abc"})", true, "abc"},
      {" \n{ \"token\" : \"A b\" }\n", true, "A b"},
      {R"({"TOKEN":"abc"})", true, "abc"},
      {R"({"Token":"x","other":1,"nested":{"token":"no"}})", true, "x"},
      {R"({"token":"first","TOKEN":"last"})", true, "last"},
      {R"({"token":"kept","token2":"no"})", true, "kept"},
      {R"({"token":"\u00e9\"\\"})", true, "\xc3\xa9\"\\"},
      {R"({})", true, ""},
      {R"({"token":""})", true, ""},
      {R"({"token":null})", true, ""},
      {"null", true, ""},
      {"", false, ""},
      {"   ", false, ""},
      {R"({"token":)", false, ""},
      {R"({"token":"abc"} x)", false, ""},
      {R"({'token':'abc'})", false, ""},
      {R"(["abc"])", false, ""},
      {R"("abc")", false, ""},
      {R"({"token":5})", false, ""},
      {R"({"token":["abc"]})", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Result<accessTokenConfig> got = DecodeAccessTokenConfig(c.input);
    // Must be an ASSERT: it leaves the test before got->Token is read from a result that holds an
    // error.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message());
    if (c.ok) {
      EXPECT_EQ(got->Token, c.token);
    }
  }
}

TEST(AccessTokenConfigTest, EveryTruncationFailsCleanly) {
  const std::string full = R"({"token":"0123456789ABCDEF"})";
  // Covers each proper prefix, from the empty text to the one that lacks only the closing brace.
  for (size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(DecodeAccessTokenConfig(full.substr(0, n)).has_value());
  }
  ASSERT_TRUE(DecodeAccessTokenConfig(full).has_value());
}

TEST(AccessTokenConfigTest, EncodeIsCompactAndRoundTrips) {
  EXPECT_EQ(EncodeAccessTokenConfig({"ABC123"}), R"({"token":"ABC123"})");
  EXPECT_EQ(EncodeAccessTokenConfig({""}), R"({"token":""})");
  // Only the round trip is checked here, so the encoder may choose how it escapes these
  // characters.
  for (const std::string token : {"with \"quote\" and \\", "tab\tnew\nline", "<&>", "\xc3\xa9"}) {
    SCOPED_TRACE(token);
    Result<accessTokenConfig> back = DecodeAccessTokenConfig(EncodeAccessTokenConfig({token}));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Token, token);
  }
  // Bytes that are not UTF-8 are replaced instead of failing the encoding.
  EXPECT_EQ(EncodeAccessTokenConfig({"a\xff"}), "{\"token\":\"a\xef\xbf\xbd\"}");
}

TEST(AccessTokenFileTest, WriteThenReadWithOwnerOnlyPermissions) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/access_token.json";
  // A looser file from before is replaced, and loses its looser mode.
  ASSERT_TRUE(WriteFileReplacing(path, R"({"token":"OLD"})", 0644).ok());

  const std::string token = generateAccessToken();
  ASSERT_TRUE(WriteAccessTokenFile(dir.path(), {token}).ok());

  Result<std::string> bytes = ReadFile(path);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, "{\"token\":\"" + token + "\"}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so those must be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  Result<accessTokenConfig> back = ReadAccessTokenFile(dir.path());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->Token, token);

  // Nothing but the file itself is left in the directory.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(AccessTokenFileTest, MissingInvalidAndEmptyFilesAreErrors) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/access_token.json";

  Result<accessTokenConfig> missing = ReadAccessTokenFile(dir.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + path + ": No such file or directory");

  for (const std::string contents : {"", "not json", "{\"token\":"}) {
    SCOPED_TRACE(contents);
    ASSERT_TRUE(WriteFileReplacing(path, contents, 0600).ok());
    Result<accessTokenConfig> bad = ReadAccessTokenFile(dir.path());
    ASSERT_FALSE(bad.has_value());
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and leaves the decoder's own wording open.
    EXPECT_EQ(bad.error().message().rfind("decode " + path + ": ", 0), 0u) << bad.error().message();
  }

  // A directory in the file's place cannot be read.
  ASSERT_TRUE(std::filesystem::remove(path));
  // The loop left a regular file under this name, and create_directory does not replace one, hence
  // the removal first.
  ASSERT_TRUE(std::filesystem::create_directory(path));
  EXPECT_FALSE(ReadAccessTokenFile(dir.path()).has_value());
}

TEST(AccessTokenFileTest, WriteIntoAMissingDirectoryFails) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  EXPECT_FALSE(WriteAccessTokenFile(dir.path() + "/absent", {"T"}).ok());
  // The failed write must not have created the directory on its way.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/absent"));
}

}  // namespace
}  // namespace lumra::access
