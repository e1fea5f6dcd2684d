// Where unit tests find the project's files (the web page's sources under
// web/, for one). The path differs from clone to clone, so it is compiled
// into one small library of its own (source_dir.cc): every other unit
// compiles alike in every clone and hits the compiler cache.
#pragma once

namespace lumra::testing {

// SourceDir is the project's folder.
const char* SourceDir();

}  // namespace lumra::testing
