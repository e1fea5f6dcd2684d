#include "base/status.h"

#include <cstring>

namespace lumra {

Status Status::Errno(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof(buf));
  return Error(text);
}

Status Status::Errno(std::string_view context, int err) { return Wrap(context, Errno(err)); }

}  // namespace lumra
