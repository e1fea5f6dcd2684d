// Where the end-to-end tests find the binary under test and the project's
// files. The paths differ from clone to clone, so they are compiled into one
// small file of their own (paths.cc) and every other file compiles alike in
// every clone and hits the compiler cache.
#pragma once

namespace lumra::e2e {

// ServerBinary is the lumra-server binary of this build.
const char* ServerBinary();
// SourceDir is the project's folder (the web page's files are under web/).
const char* SourceDir();

}  // namespace lumra::e2e
