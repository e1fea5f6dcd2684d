/*
 * Returns the folder the build supplies as the LUMRA_SOURCE_DIR macro.
 */
#include "testing/source_dir.h"

namespace lumra::testing {

const char* SourceDir() { return LUMRA_SOURCE_DIR; }

}  // namespace lumra::testing
