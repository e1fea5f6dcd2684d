#include "e2e/paths.h"

namespace lumra::e2e {

const char* ServerBinary() { return LUMRA_SERVER_BINARY; }
const char* SourceDir() { return LUMRA_SOURCE_DIR; }

}  // namespace lumra::e2e
