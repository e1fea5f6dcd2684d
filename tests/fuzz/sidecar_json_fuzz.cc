// Feeds arbitrary bytes to the reading of a metadata sidecar's JSON. Every
// input reads as a record or as nothing, without a crash or an exception;
// a record that was read encodes to compact, valid UTF-8 JSON with the
// record's keys alone, which reads back as the same record.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "library/metadata.h"
#include "metadata_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  const std::optional<lumra::library::recordingMetadata> m =
      lumra::library::DecodeMetadataJSON(json);
  if (m) lumra::fuzz::CheckEncodedRecord(*m);
  return 0;
}
