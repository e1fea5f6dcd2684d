// Where the anonymous pages of a process are, from /proc/<pid>/smaps: the
// main heap, the other malloc arenas, thread stacks, written pages of
// mapped files and whatever else is anonymous.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

namespace lumra::benchutil {

struct AnonBreakdown {
  long long main_heap_kib = 0;
  long long arena_kib = 0;
  int arenas = 0;
  long long stacks_kib = 0;
  int stacks = 0;
  long long main_stack_kib = 0;
  long long file_kib = 0;
  std::map<std::string, long long> file_by_name;
  long long other_kib = 0;
  int other_mappings = 0;
  long long total_kib = 0;
};

// ReadAnonBreakdown reads /proc/<pid>/smaps; all zero when it cannot.
AnonBreakdown ReadAnonBreakdown(pid_t pid);

// PrintAnonBreakdown prints two lines, "  <when>: anonymous ... = main heap
// ..." and the largest written mapped files.
void PrintAnonBreakdown(const char* when, const AnonBreakdown& b);

}  // namespace lumra::benchutil
