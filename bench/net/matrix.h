// The benchmark table: every scenario at every concurrency, measured for the
// server and then for nginx, cell after cell, with one continuous source
// address rotation for the whole table.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/net/reply_check.h"

namespace lumra::netbench {

struct TargetSpec {
  std::string name;
  uint32_t addr = 0;  // host byte order
  uint16_t port = 0;
  pid_t pid = 0;  // process (and its direct children) whose CPU time is read
};

// One exchange: what is sent and what a correct reply looks like.
struct Exchange {
  std::string label;  // shown in the table, e.g. GET /favicon.png
  std::string request;
  Expectation expect;
};

struct Scenario {
  std::string name;
  Exchange server;
  Exchange nginx;
  std::string note;  // printed under the table when not empty
};

struct MatrixOptions {
  std::vector<int> concurrency{1, 8, 64};
  int threads = 1;
  // Every cell is measured this many times, interleaved; the table shows
  // medians and the failures of all rounds.
  int rounds = 1;
  int warmup_ms = 500;
  int duration_ms = 3000;
  int conn_timeout_ms = 3000;
  uint64_t max_per_cell = 2'000'000;
  uint32_t source_first = 0;  // host byte order
  uint32_t source_count = 0;
};

// RunMatrix measures every cell, writes progress to standard error and the
// table to standard output. Returns the number of failed connections over
// the whole table.
uint64_t RunMatrix(const TargetSpec& server, const TargetSpec& nginx,
                   const std::vector<Scenario>& scenarios, const MatrixOptions& opts);

}  // namespace lumra::netbench
