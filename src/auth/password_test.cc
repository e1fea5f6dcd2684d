// The digests against Debian's openssl command, run as a child with an
// argument list, and the encodings of salts and session tokens.
#include "auth/password.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "process/run.h"
#include "testing/temp_dir.h"

namespace lumra::auth {
namespace {

// OpenSslDigestOutput runs `openssl <args>` and returns its output with
// colons and white space removed, in lower case: the hexadecimal digest.
std::string OpenSslDigestOutput(std::vector<std::string> args) {
  // The time limit keeps a hanging child from blocking the test run.
  process::RunOptions options;
  options.time_limit = std::chrono::seconds(30);
  process::RunResult r = process::Run(process::Command{"openssl", std::move(args)}, options);
  // A failed run is recorded here but does not stop the helper; it still returns whatever was
  // printed, so callers check the length as well.
  EXPECT_TRUE(r.status.ok()) << r.status.message() << "\n" << r.output;
  std::string hex;
  // The kdf command prints upper-case pairs separated by colons, while the functions under test
  // return plain lower-case digits; this brings both to one form.
  for (char c : r.output) {
    if (c != ':' && !IsSpace(c)) hex.push_back(c);
  }
  return ToLowerAscii(hex);
}

struct DigestCase {
  std::string salt, password;
};
// The second password holds an ampersand, a colon, a space, a quote and a two-byte UTF-8
// character: the colon is also the separator of the salted digest, and the non-ASCII bytes must
// reach the hash unchanged.
const DigestCase kAuthDigestCases[] = {
    {"00112233445566778899aabbccddeeff", "secret"},
    {"f0e1d2c3b4a5968778695a4b3c2d1e0f", "a&b: \xc3\xbc\"x"},
};

TEST(PasswordDigestTest, SaltedSha256MatchesOpenSslOverSaltColonPassword) {
  testing::TempDir dir;
  for (const DigestCase& c : kAuthDigestCases) {
    SCOPED_TRACE(c.password);
    const std::string input = dir.Sub("input");
    // The file holds exactly salt, colon and password. A trailing newline would be hashed too and
    // change the digest.
    ASSERT_TRUE(WriteFileReplacing(input, c.salt + ":" + c.password, 0600).ok());
    // "-r" prints "<digest> *<file>"; the digest is the first 64 digits.
    const std::string out = OpenSslDigestOutput({"dgst", "-sha256", "-r", input});
    // Stops here on short output, so that a failed command is not reported as a wrong digest as
    // well.
    ASSERT_GE(out.size(), kDigestHexLength);
    EXPECT_EQ(hashPassword(c.salt, c.password), out.substr(0, kDigestHexLength));
  }
}

TEST(PasswordDigestTest, Pbkdf2MatchesOpenSslKdfWithTheSaltBytes) {
  for (const DigestCase& c : kAuthDigestCases) {
    // Two different counts show that the parameter really reaches OpenSSL; the second is the one
    // used for new passwords.
    for (int64_t iterations : {int64_t{1000}, kPBKDF2Iterations}) {
      SCOPED_TRACE(c.password + " / " + std::to_string(iterations));
      const std::string want =
          OpenSslDigestOutput({"kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt",
                               "pass:" + c.password, "-kdfopt", "hexsalt:" + c.salt, "-kdfopt",
                               "iter:" + std::to_string(iterations), "PBKDF2"});
      // 32 bytes of key make 64 digits once the colons are gone.
      EXPECT_EQ(want.size(), kDigestHexLength);
      EXPECT_EQ(HashPasswordPBKDF2(c.salt, c.password, iterations), want);
      // A positive count must lead PasswordDigest to the same PBKDF2 result.
      EXPECT_EQ(PasswordDigest(c.salt, c.password, iterations), want);
    }
    // A record without an iteration count keeps the salted SHA-256 digest.
    EXPECT_EQ(PasswordDigest(c.salt, c.password, 0), hashPassword(c.salt, c.password));
  }
}

// Each case breaks one precondition and keeps the others valid: "abc" has only hexadecimal digits
// but an odd length, while the "zz" salt has an even 32 characters and fails on its digits. The
// count beyond the limit is refused before any round is run, so the case costs no time.
TEST(PasswordDigestTest, Pbkdf2RefusesWhatItCannotHonestlyCompute) {
  const struct {
    const char* name;
    std::string salt;
    int64_t iterations;
  } cases[] = {
      {"odd number of digits", "abc", 1000},
      {"not hexadecimal", "zz112233445566778899aabbccddeeff", 1000},
      {"no rounds", "00112233445566778899aabbccddeeff", 0},
      {"negative rounds", "00112233445566778899aabbccddeeff", -5},
      {"beyond the limit", "00112233445566778899aabbccddeeff", kMaxPBKDF2Iterations + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HashPasswordPBKDF2(c.salt, "pw", c.iterations), std::nullopt);
  }
}

TEST(PasswordEncodingTest, SaltsAndSessionTokensAreFreshRandomTexts) {
  // Salts and tokens share one set, but their lengths, 32 and 43, rule out a clash between the two
  // kinds; a failed insert means that a generator repeated itself.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    Result<std::string> salt = NewSalt();
    Result<std::string> token = NewSessionToken();
    // Must be an ASSERT: the lines below dereference both results.
    ASSERT_TRUE(salt && token);
    EXPECT_EQ(salt->size(), 32u);
    EXPECT_EQ(salt->find_first_not_of("0123456789abcdef"), std::string::npos) << *salt;
    EXPECT_EQ(token->size(), kSessionTokenLength);
    // The base64url alphabet only; "+", "/" and the padding "=" would fail here.
    EXPECT_TRUE(std::all_of(token->begin(), token->end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '_';
    })) << *token;
    EXPECT_TRUE(seen.insert(*salt).second);
    EXPECT_TRUE(seen.insert(*token).second);
  }
}

}  // namespace
}  // namespace lumra::auth
