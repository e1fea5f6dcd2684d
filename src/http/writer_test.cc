#include "http/writer.h"

#include <gtest/gtest.h>

#include <string>

namespace lumra::http {
namespace {

// Collects what a writer sends.
class StringSink final : public ResponseSink {
 public:
  using ResponseSink::Write;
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
  nlohmann::json map = {{"zeta", 1}, {"Alpha", "<a&b>"}, {"alpha", true}};
  EXPECT_EQ(*encodeJSON(map), R"({"Alpha":"\u003ca\u0026b\u003e","alpha":true,"zeta":1})");
  nlohmann::ordered_json rec;
  rec["zeta"] = 1;
  rec["alpha"] = "x";
  EXPECT_EQ(*encodeJSON(rec), R"({"zeta":1,"alpha":"x"})");
  nlohmann::json bad = std::string("a\xff" "b");
  EXPECT_EQ(*encodeJSON(bad), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(WriteHTTPText, EmptyAndLargeBodies) {
  EXPECT_EQ(Capture([](ResponseSink& c) { writeHTTPText(c, ""); }),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  const std::string big(100000, 'x');
  std::string got = Capture([&](ResponseSink& c) { writeHTTPText(c, big); });
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                 "Content-Length: 100000\r\nConnection: close\r\n\r\n" + big);
}

}  // namespace
}  // namespace lumra::http
