// Feeds arbitrary bytes to the request reader in arbitrary pieces: it must
// never crash, never read out of bounds, and always end in one final step
// once the end of stream arrives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/request_reader.h"

namespace {

class FuzzGate final : public lumra::http::CommandGate {
 public:
  std::optional<std::string> Gate(std::string_view line) override {
    if (line.starts_with("token=")) {
      size_t sp = line.find(' ');
      if (sp == std::string_view::npos) return std::nullopt;
      return std::string(line.substr(sp + 1));
    }
    return std::string(line);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Step = lumra::http::RequestReader::Step;
  if (size < 1) return 0;
  // The first byte picks the piece size, so that splits fall everywhere.
  const size_t piece = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  FuzzGate gate;
  lumra::http::RequestReader reader(&gate);
  Step step = Step::kNeedMore;
  for (size_t i = 0; i < input.size() && step == Step::kNeedMore; i += piece) {
    step = reader.Feed(input.substr(i, piece));
  }
  if (step == Step::kNeedMore) step = reader.FeedEof();
  if (step == Step::kNeedMore) std::abort();  // the end of stream always ends the request
  if (step == Step::kHttp && reader.request().body.size() > lumra::http::kMaxBodyBytes) std::abort();
  return 0;
}
