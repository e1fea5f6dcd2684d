// Property checks inside fuzz targets: a property that does not hold prints
// which one and where, and aborts, so that libFuzzer keeps the input as a
// finding (a crash report with the reproducer's file name).
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (false)
