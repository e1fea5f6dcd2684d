/*
 * Checks the reader through its public steps: bytes go in, and the final step and its text are
 * compared. Most cases sit in one table whose rows are replayed with several piece sizes, because
 * the result must not depend on how the bytes were split between reads. Separate tests cover the
 * largest accepted body, the early refusal of an endless header line and a read error. The gate is
 * a small fake, so no real token check takes part.
 */
#include "http/request_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "http/texts.h"

namespace lumra::http {
namespace {

using Step = RequestReader::Step;

// Refuses lines whose first word is "deny"; strips a leading "token=ok "
// word; passes everything else unchanged.
class TestGate final : public CommandGate {
 public:
  std::optional<std::string> Gate(std::string_view line) override {
    if (line.starts_with("deny")) return std::nullopt;
    // 9 is the length of "token=ok " with its space, so the rest starts at the command.
    if (line.starts_with("token=ok ")) return std::string(line.substr(9));
    return std::string(line);
  }
};

// The text stays empty for kClose and kNeedMore, which carry nothing to compare.
struct Outcome {
  Step step;
  std::string text;  // reply, command line, or "METHOD path body"
};

// Feeds the input in pieces of `chunk` bytes, then the end of stream when
// `eof` is set, and reports the first final step.
Outcome Read(const std::string& input, bool eof, size_t chunk) {
  TestGate gate;
  RequestReader r(&gate);
  Step step = Step::kNeedMore;
  // Stops at the first step other than kNeedMore, so later pieces are not fed to a finished
  // reader.
  for (size_t i = 0; i < input.size() && step == Step::kNeedMore; i += chunk) {
    step = r.Feed(std::string_view(input).substr(i, chunk));
  }
  if (step == Step::kNeedMore && eof) step = r.FeedEof();
  switch (step) {
    case Step::kReply: return {step, std::string(r.reply())};
    case Step::kCommand: return {step, r.command()};
    case Step::kHttp:
      // The separators are always written, so a request without a body ends in a space, as in "GET
      // /x ".
      return {step, r.request().method + " " + r.request().path + " " + r.request().body};
    default: return {step, ""};
  }
}

TEST(RequestReader, Table) {
  const std::string big_line(70000, 'a');
  // This line is 3 + 16,384 + 2 = 16,389 bytes, over the block limit of 16,384. Fed whole, it is
  // refused after its line feed is found; fed in small pieces, it is refused while still partial.
  // Both ways must give the same reply.
  const std::string fill_headers = "X: " + std::string(16384, 'h') + "\r\n\r\n";
  struct Case {
    const char* name;
    std::string input;
    bool eof;
    Step step;
    std::string text;
  };
  // Rows without the end of stream must reach their step from the bytes alone. The lone LF row is
  // the one expected to stay at kNeedMore.
  const Case cases[] = {
      {"command", "recordingStatus\n", false, Step::kCommand, "recordingStatus"},
      {"command trimmed", "  listRecordings \r\n", false, Step::kCommand, "listRecordings"},
      {"command ended by close", "stop", true, Step::kCommand, "stop"},
      {"blank line", " \r\n", false, Step::kClose, ""},
      {"nothing then close", "", true, Step::kClose, ""},
      {"gate refuses", "deny me\n", false, Step::kReply, std::string(kUnauthorized)},
      {"gate strips token", "token=ok list\n", false, Step::kCommand, "list"},
      {"gate turns into http", "token=ok GET /x HTTP/1.1\n\r\n", false, Step::kHttp, "GET /x "},
      {"http line not gated", "GET /deny HTTP/1.1\r\n\r\n", false, Step::kHttp, "GET /deny "},
      {"leading space before GET", "   GET /ui HTTP/1.1\r\n\r\n", false, Step::kHttp, "GET /ui "},
      {"get lowercase is a command", "get / HTTP/1.1\n", false, Step::kCommand, "get / HTTP/1.1"},
      {"long GET line", "GET /" + big_line, false, Step::kReply, std::string(kEmpty413)},
      {"long POST line", "POST /" + big_line, false, Step::kReply, std::string(kEmpty413)},
      {"long command", big_line, false, Step::kReply, std::string(kCommandTooLong)},
      {"long line after spaces is a command", "  GET /" + big_line, false, Step::kReply,
       std::string(kCommandTooLong)},
      {"line of exactly 65536 with LF", std::string(65535, 'c') + "\n", false, Step::kCommand,
       std::string(65535, 'c')},
      {"headers end at close", "GET /a HTTP/1.1\r\nHost: x\r\n", true, Step::kHttp, "GET /a "},
      {"lone LF does not end block", "GET /a HTTP/1.1\r\n\n", false, Step::kNeedMore, ""},
      {"header block too large", "GET / HTTP/1.1\r\n" + fill_headers, false, Step::kReply,
       std::string(kEmpty413)},
      {"malformed header", "GET / HTTP/1.1\r\n" + std::string(65, 'n') + ": v\r\n\r\n", false,
       Step::kReply, std::string(kEmpty400)},
      {"post body", "POST /api/x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello+extra", false,
       Step::kHttp, "POST /api/x hello"},
      {"post body short", "POST /api/x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel", true,
       Step::kReply, std::string(kEmpty400)},
      // The end of stream that ends the header block also ends the body.
      {"post headers end at close", "POST /api/x HTTP/1.1\r\nContent-Length: 5\r\n", true,
       Step::kReply, std::string(kEmpty400)},
      {"post body too large", "POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", false,
       Step::kReply, std::string(kEmpty413)},
      {"post bad length is empty body", "PUT /p HTTP/1.1\r\nContent-Length: -3\r\n\r\nxyz", false,
       Step::kHttp, "PUT /p "},
      {"get ignores body", "GET /g HTTP/1.1\r\nContent-Length: 5\r\n\r\n", false, Step::kHttp,
       "GET /g "},
  };
  for (const Case& c : cases) {
    // The first size feeds each input in one call, 7 cuts through words and line ends, and 1 stops
    // after every byte, also between CR and LF.
    for (size_t chunk : {size_t{1} << 20, size_t{7}, size_t{1}}) {
      if (chunk == 1 && c.input.size() > 20000) continue;  // keep the byte-wise runs quick
      // Names the row and piece size in a failure, since every row runs through the same two
      // checks.
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      Outcome got = Read(c.input, c.eof, chunk);
      EXPECT_EQ(got.step, c.step);
      EXPECT_EQ(got.text, c.text);
    }
  }
}

// 65,536 is the largest length accepted; the table refuses 65,537. The body arrives over many
// reads, so the reader must wait in its body phase.
TEST(RequestReader, BodyOfExactlyTheLimitIsRead) {
  const std::string body(kMaxBodyBytes, 'b');
  Outcome got = Read("POST /api/config HTTP/1.1\r\nContent-Length: 65536\r\n\r\n" + body, false,
                     4096);
  ASSERT_EQ(got.step, Step::kHttp);
  // Compares sizes only: 17 bytes of method and path plus 65,536 of body, 65,553 in all.
  EXPECT_EQ(got.text.size(), std::string("POST /api/config ").size() + body.size());
}

TEST(RequestReader, AnOverlongHeaderLineIsRefusedWithoutBufferingItAll) {
  TestGate gate;
  RequestReader r(&gate);
  ASSERT_EQ(r.Feed("GET / HTTP/1.1\r\nX: "), Step::kNeedMore);
  Step step = Step::kNeedMore;
  const std::string piece(4096, 'v');
  int fed = 0;
  // The bound of 100 ends the loop even if the reader never refuses.
  while (step == Step::kNeedMore && fed < 100) {
    step = r.Feed(piece);
    ++fed;
  }
  EXPECT_EQ(step, Step::kReply);
  EXPECT_EQ(r.reply(), kEmpty413);
  // After three pieces the open line holds 3 + 3 * 4,096 = 12,291 bytes; the fourth makes it
  // 16,387, past 16,384, so the refusal comes there without any line feed.
  EXPECT_LE(fed, 5);
}

TEST(RequestReader, ReadErrorOnFirstLineClosesSilently) {
  // No gate is needed, because the line is never completed and so never reaches it.
  RequestReader r(nullptr);
  ASSERT_EQ(r.Feed("partial"), Step::kNeedMore);
  // An end of stream here would have made "partial" a command; an error must drop it.
  EXPECT_EQ(r.FeedError(), Step::kClose);
}

}  // namespace
}  // namespace lumra::http
