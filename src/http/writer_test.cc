/*
 * Checks the exact bytes of the responses and JSON text, by running the writers against a sink
 * that gathers their output in one string. Expected responses are spelled out in full, so a
 * changed header or a wrong length fails. The two ways to encode a string, through a JSON tree and
 * straight into a buffer, run on the same inputs and must agree.
 */
#include "http/writer.h"

#include <gtest/gtest.h>

#include <string>

namespace lumra::http {
namespace {

// Collects what a writer sends.
class StringSink final : public ResponseSink {
 public:
  using ResponseSink::Write;
  // The one-argument Write of the base forwards here, so both forms are collected. Without the
  // using declaration above, this override would hide that form in StringSink.
  void Write(std::string_view first, std::string_view second) override {
    out.append(first);
    out.append(second);
  }
  std::string out;
};

template <typename F>
std::string Capture(F&& write) {
  StringSink sink;
  write(sink);
  return sink.out;
}

TEST(WriteJSON, EmptyMap) {
  EXPECT_EQ(Capture([](ResponseSink& c) { writeJSON(c, nlohmann::json::object()); }),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\n{}");
}

TEST(EncodeJSON, SortedMapsOrderedRecordsEscapesAndBadUTF8) {
  // Byte order puts "Alpha" before "alpha", because capitals have the lower codes.
  nlohmann::json map = {{"zeta", 1}, {"Alpha", "<a&b>"}, {"alpha", true}};
  EXPECT_EQ(*EncodeJSON(map), R"({"Alpha":"\u003ca\u0026b\u003e","alpha":true,"zeta":1})");
  nlohmann::ordered_json rec;
  rec["zeta"] = 1;
  rec["alpha"] = "x";
  EXPECT_EQ(*EncodeJSON(rec), R"({"zeta":1,"alpha":"x"})");
  // The literal is split because "\xffb" would be read as one longer hex escape.
  nlohmann::json bad = std::string(
      "a\xff"
      "b");
  EXPECT_EQ(*EncodeJSON(bad),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(WriteHTTPText, EmptyAndLargeBodies) {
  EXPECT_EQ(Capture([](ResponseSink& c) { writeHTTPText(c, ""); }),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  const std::string big(100000, 'x');
  std::string got = Capture([&](ResponseSink& c) { writeHTTPText(c, big); });
  EXPECT_EQ(got,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 100000\r\nConnection: close\r\n\r\n" +
                big);
}

// The string encoder writes what the tree encoders write for the same text:
// EncodeJSON with markup escaped, a plain compact dump without; its result
// says whether the strict dump would have accepted the text.
TEST(AppendJSONString, MatchesTheTreeEncoders) {
  // The NUL is added as a char, since a string built from a literal stops at the first NUL. The
  // broken sequences end at the end of the text, before a letter and before a valid start byte.
  const std::string cases[] = {
      "",
      "plain text 123",
      "quote \" backslash \\ slash /",
      std::string("controls \b\f\n\r\t \x01\x1f\x7f nul ") + '\0' + "!",
      "<b>Tom & Jerry</b>",
      "\xC3\x9C \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
      "\xff",
      "a\x80\x80"
      "b",
      "cut at the end \xE2\x82",
      "cut before a letter \xE2\x82"
      "A",
      "cut before a start \xF0\x9F\xE2\x82\xAC",
      "overlong \xC0\xAF \xE0\x80\xAF",
      "surrogate \xED\xA0\x80 above \xF4\x90\x80\x80",
      "<\xfe&\"\n>",
  };
  for (const std::string& text : cases) {
    const nlohmann::json value = text;
    // The leading "x" shows that text already in the buffer survives, also when invalid input
    // makes the encoder drop what it had appended.
    std::string marked = "x";
    const bool valid = AppendJSONString(marked, text);
    EXPECT_EQ(marked, "x" + *EncodeJSON(value)) << ::testing::PrintToString(text);

    std::string plain;
    EXPECT_EQ(AppendJSONString(plain, text, /*escape_markup=*/false), valid);
    EXPECT_EQ(plain, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << ::testing::PrintToString(text);
    // dump() without an error handler throws on invalid UTF-8, which gives an independent answer
    // to compare with valid.
    bool strict_ok = true;
    try {
      (void)value.dump();
    } catch (const nlohmann::json::exception&) {
      strict_ok = false;
    }
    EXPECT_EQ(valid, strict_ok) << ::testing::PrintToString(text);
  }
}

TEST(WriteJSONBody, SameResponseAsWriteJSON) {
  // The markup grows when escaped, so Content-Length must count the encoded bytes.
  const nlohmann::ordered_json doc = nlohmann::ordered_json::array({"<a>", 1});
  EXPECT_EQ(Capture([&](ResponseSink& c) { WriteJSONBody(c, *EncodeJSON(doc)); }),
            Capture([&](ResponseSink& c) { writeJSON(c, doc); }));
}

}  // namespace
}  // namespace lumra::http
