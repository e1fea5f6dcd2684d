/*
 * Parses smaps into a list of mappings with their anonymous KiB, then puts each mapping into one
 * category and prints the sums in MiB. Classifying is a second pass because an arena or a thread
 * stack is recognised by its neighbours in the list, which smaps gives in ascending address order.
 * What is added to total_kib is also added to exactly one category, so the categories sum to the
 * total.
 */
#include "bench/common/anon_breakdown.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <utility>
#include <vector>

#include "base/fd.h"

namespace lumra::benchutil {
namespace {

namespace fs = std::filesystem;

double MiB(long long kib) { return static_cast<double>(kib) / 1024.0; }

// ReadSmall reads a /proc file of at most 4 MiB.
std::string ReadSmall(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string out;
  if (!fd.valid()) return out;
  char buf[16384];
  while (out.size() < (4u << 20)) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    // End of file and a real error both end the loop; what was read until then is returned.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

AnonBreakdown ReadAnonBreakdown(pid_t pid) {
  struct Mapping {
    unsigned long long start = 0, end = 0;
    std::string perms, path;
    long long anon_kib = 0;
  };
  std::vector<Mapping> maps;
  std::istringstream in(ReadSmall("/proc/" + std::to_string(pid) + "/smaps"));
  std::string line;
  for (int i = 0; i < 200000 && std::getline(in, line); ++i) {
    const size_t sp = line.find(' ');
    const size_t dash = line.find('-');
    // A header looks like "7f1230000000-7f1230021000 rw-p ...": a hex digit first and a dash
    // before the first space. "Anonymous:" also begins with a hex digit, so the dash is what tells
    // the two apart.
    if (dash != std::string::npos && sp != std::string::npos && dash < sp &&
        std::isxdigit(static_cast<unsigned char>(line[0]))) {
      Mapping m;
      m.start = std::strtoull(line.c_str(), nullptr, 16);
      m.end = std::strtoull(line.c_str() + dash + 1, nullptr, 16);
      std::istringstream h(line.substr(sp + 1));
      std::string offset, dev, inode;
      h >> m.perms >> offset >> dev >> inode;
      // The rest of the line is taken whole, since a path may hold spaces; an unnamed mapping
      // leaves path empty.
      std::getline(h >> std::ws, m.path);
      maps.push_back(m);
    } else if (!maps.empty() && line.rfind("Anonymous:", 0) == 0) {
      // Counters follow their header, so the value belongs to the last mapping added. 10 is the
      // length of "Anonymous:"; atoll skips the padding and stops at the unit.
      maps.back().anon_kib = std::atoll(line.c_str() + 10);
    }
  }
  constexpr unsigned long long kArenaAlign = 64ull << 20;
  AnonBreakdown b;
  for (size_t i = 0; i < maps.size(); ++i) {
    const Mapping& m = maps[i];
    b.total_kib += m.anon_kib;
    if (m.path == "[heap]") {
      b.main_heap_kib += m.anon_kib;
    } else if (m.path == "[stack]") {
      b.main_stack_kib += m.anon_kib;
    } else if (!m.path.empty() && m.path[0] == '/') {
      b.file_kib += m.anon_kib;
      // Keyed by file name without directory, so the several mappings of one library add up to one
      // entry.
      if (m.anon_kib > 0) b.file_by_name[fs::path(m.path).filename().string()] += m.anon_kib;
    } else if (m.path.empty() && m.perms.rfind("rw", 0) == 0) {
      // A malloc arena is a 64 MiB aligned reservation whose start is
      // writable and the rest not; a thread stack has an inaccessible guard
      // page right below it.
      const bool next_reserved = i + 1 < maps.size() && maps[i + 1].start == m.end &&
                                 maps[i + 1].perms.rfind("---", 0) == 0 &&
                                 maps[i + 1].path.empty() && maps[i + 1].end % kArenaAlign == 0;
      // For example, rw-p at 7f1230000000-7f1230021000 followed by ---p up to 7f1234000000 is an
      // arena. One that has become writable throughout has no reserved rest, so a length of
      // exactly 64 MiB counts too.
      const bool arena =
          m.start % kArenaAlign == 0 && (next_reserved || m.end - m.start == kArenaAlign);
      const bool guard_below = i > 0 && maps[i - 1].end == m.start &&
                               maps[i - 1].perms.rfind("---", 0) == 0 && maps[i - 1].path.empty();
      // The arena test goes first: an arena directly above another one's reserved rest also has an
      // inaccessible mapping below it and would pass for a stack.
      if (arena) {
        b.arena_kib += m.anon_kib;
        ++b.arenas;
      } else if (guard_below) {
        b.stacks_kib += m.anon_kib;
        ++b.stacks;
      } else {
        b.other_kib += m.anon_kib;
        if (m.anon_kib > 0) ++b.other_mappings;
      }
    } else {
      b.other_kib += m.anon_kib;
      if (m.anon_kib > 0) ++b.other_mappings;
    }
  }
  return b;
}

void PrintAnonBreakdown(const char* when, const AnonBreakdown& b) {
  std::printf(
      "  %s: anonymous %.2f MiB = main heap %.2f + %d other arena(s) %.2f + %d thread "
      "stack(s) %.2f + main stack %.2f + written pages of mapped files %.2f + other "
      "anonymous (%d mappings) %.2f\n",
      when, MiB(b.total_kib), MiB(b.main_heap_kib), b.arenas, MiB(b.arena_kib), b.stacks,
      MiB(b.stacks_kib), MiB(b.main_stack_kib), MiB(b.file_kib), b.other_mappings,
      MiB(b.other_kib));
  std::vector<std::pair<long long, std::string>> files;
  for (const auto& [name, kib] : b.file_by_name) files.emplace_back(kib, name);
  // Sorting through reverse iterators puts the largest KiB first.
  std::sort(files.rbegin(), files.rend());
  std::printf("    mapped files, largest:");
  for (size_t i = 0; i < files.size() && i < 6; ++i) {
    std::printf(" %s %lld KiB%s", files[i].second.c_str(), files[i].first,
                i + 1 < files.size() && i < 5 ? "," : "");
  }
  std::printf("\n");
}

}  // namespace lumra::benchutil
