#include "analytics/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace lumra::analytics {
namespace {

using ::lumra::testing::TempDir;

std::string Content(const std::string& path) {
  Result<std::string> r = ReadFile(path);
  return r ? *r : "<unreadable: " + r.error().message() + ">";
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

void Write(const std::string& path, const std::string& content) {
  ASSERT_TRUE(WriteFileReplacing(path, content, 0644).ok()) << path;
}

TEST(InstallationID, DigestOfTheJoinedParts) {
  // Computed with: printf '%s' 'abc123|nas-host|linux|arm|lumra-nas' | sha256sum
  EXPECT_EQ(InstallationIDFrom("abc123", "nas-host"), "3cd93b4025dec8511b60ddb337f412e7");
  // Empty parts leave their separators side by side.
  EXPECT_EQ(InstallationIDFrom("", ""), "e2d4ff9555139e55ee7143447242436c");
}

TEST(InstallationID, FirstReadableNonBlankFileInOrder) {
  TempDir dir;
  Write(dir.Sub("blank"), " \n\t");
  Write(dir.Sub("second"), "  machine-2 \n");
  Write(dir.Sub("third"), "machine-3\n");
  EXPECT_EQ(readFirstExisting({dir.Sub("missing"), dir.Sub("blank"), dir.Sub("second"),
                               dir.Sub("third")}),
            "machine-2");
  EXPECT_EQ(readFirstExisting({dir.Sub("missing"), dir.Sub("blank")}), "");
  // A directory cannot be read as a file and is passed over.
  EXPECT_EQ(readFirstExisting({dir.path(), dir.Sub("third")}), "machine-3");
}

TEST(InstallationID, DerivedFromThisHost) {
  const std::vector<std::string> paths = {"/etc/machine-id", "/var/lib/dbus/machine-id",
                                          "/proc/sys/kernel/random/boot_id"};
  const std::string id = deriveStableInstallationID();
  EXPECT_EQ(id, InstallationIDFrom(readFirstExisting(paths), hostIdentifier()));
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
}

// A first start writes "analytics.json" with both identities equal to the
// derived one, and the identity file when one is named; deleting
// "analytics.json" derives the same identity again.
TEST(AnalyticsIDs, FirstStartDerivesAndWritesBothFiles) {
  TempDir dir;
  const std::string data = dir.Sub("data/sub");
  const std::string id_path = dir.Sub("ids/installation_id");
  Result<AnalyticsIDs> ids = loadOrCreateAnalyticsIDs(data, id_path);
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  const std::string derived = deriveStableInstallationID();
  EXPECT_EQ(ids->clientID, derived);
  EXPECT_EQ(ids->installationID, derived);
  const std::string state = data + "/analytics.json";
  EXPECT_EQ(Content(state),
            R"({"client_id":")" + derived + R"(","installation_id":")" + derived + R"("})");
  EXPECT_EQ(Mode(state), 0644u);
  EXPECT_EQ(Content(id_path), derived + "\n");
  EXPECT_EQ(Mode(id_path), 0644u);

  ASSERT_TRUE(std::filesystem::remove(state));
  ASSERT_TRUE(std::filesystem::remove(id_path));
  ids = loadOrCreateAnalyticsIDs(data, id_path);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->installationID, derived);
}

struct StoredCase {
  const char* name;
  const char* identity_file;  // nullptr: no identity file configured
  const char* stored;         // nullptr: no "analytics.json"
  const char* want_client;    // "" : the derived identity
  const char* want_install;
};

// What a start makes of the files it finds: the identity file wins over the
// stored installation identity, a stored client identity is kept, and a
// file that does not decode is replaced.
TEST(AnalyticsIDs, StoredIdentitiesAndTheOverrideFile) {
  const StoredCase cases[] = {
      {"stored pair kept", nullptr, R"({"client_id":"C1","installation_id":"I1"})", "C1", "I1"},
      {"keys in any case, values trimmed", nullptr,
       R"({"CLIENT_ID":" C1 ","Installation_Id":"I1\n","other":5})", "C1", "I1"},
      {"identity file wins", "I-file\n", R"({"client_id":"C1","installation_id":"I1"})", "C1",
       "I-file"},
      {"no stored installation: the client's", nullptr, R"({"client_id":"C1"})", "C1", "C1"},
      {"identity file without stored state", "I-file", nullptr, "I-file", "I-file"},
      {"malformed", nullptr, R"({"client_id":"C1",)", "", ""},
      {"not an object", nullptr, R"(["C1"])", "", ""},
      {"wrong type", nullptr, R"({"client_id":7})", "", ""},
      {"empty client", nullptr, R"({"client_id":"  ","installation_id":"I1"})", "I1", "I1"},
      {"blank identity file", " \n", R"({"client_id":"C1","installation_id":"I1"})", "C1", "I1"},
  };
  const std::string derived = deriveStableInstallationID();
  for (const StoredCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string data = dir.path();
    const std::string id_path = dir.Sub("installation_id");
    if (c.identity_file) Write(id_path, c.identity_file);
    if (c.stored) Write(data + "/analytics.json", c.stored);
    Result<AnalyticsIDs> ids = loadOrCreateAnalyticsIDs(data, id_path);
    ASSERT_TRUE(ids.has_value()) << ids.error().message();
    const std::string client = *c.want_client ? c.want_client : derived;
    const std::string install = *c.want_install ? c.want_install : derived;
    EXPECT_EQ(ids->clientID, client);
    EXPECT_EQ(ids->installationID, install);
    // Both files now hold what is in force.
    EXPECT_EQ(Content(data + "/analytics.json"),
              R"({"client_id":")" + client + R"(","installation_id":")" + install + R"("})");
    EXPECT_EQ(Content(id_path), install + "\n");
  }
}

// A state file cut at any length gives identities and a rewritten file,
// never an error.
TEST(AnalyticsIDs, TruncatedStateFileAtEveryLength) {
  const std::string whole = R"({"client_id":"C1","installation_id":"I1"})";
  for (size_t n = 0; n <= whole.size(); ++n) {
    SCOPED_TRACE(n);
    TempDir dir;
    Write(dir.Sub("analytics.json"), whole.substr(0, n));
    Result<AnalyticsIDs> ids = loadOrCreateAnalyticsIDs(dir.path(), "");
    ASSERT_TRUE(ids.has_value());
    EXPECT_FALSE(ids->clientID.empty());
    std::optional<AnalyticsIDs> stored = DecodeAnalyticsState(Content(dir.Sub("analytics.json")));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->clientID, ids->clientID);
    EXPECT_EQ(stored->installationID, ids->installationID);
  }
}

TEST(AnalyticsIDs, DataDirThatCannotBeMadeIsAnError) {
  TempDir dir;
  Write(dir.Sub("file"), "x");
  EXPECT_FALSE(loadOrCreateAnalyticsIDs(dir.Sub("file/data"), "").has_value());
  // Nothing was written beside it.
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("analytics.json")));
}

TEST(AnalyticsIDs, PersistInstallationIDSkipsEmptyAndTrims) {
  TempDir dir;
  EXPECT_TRUE(persistInstallationID("", "id").ok());
  EXPECT_TRUE(persistInstallationID(dir.Sub("a"), "  ").ok());
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("a")));
  EXPECT_TRUE(persistInstallationID(" " + dir.Sub("x/y/id") + " ", " id-1 \n").ok());
  EXPECT_EQ(Content(dir.Sub("x/y/id")), "id-1\n");
}

}  // namespace
}  // namespace lumra::analytics
