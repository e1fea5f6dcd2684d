// The latency of the recording status line ("recordingStatus" over the line
// protocol) on a schedule of 1,000 entries, idle and while another client
// lists the schedule back to back, beside a minimal line server of the
// benchmark's own in the same run.
#pragma once

#include <atomic>
#include <string>

namespace lumra::schedbench {

struct StatusLineOptions {
  int polls = 200;     // status polls per phase and target (20 to 5,000)
  int entries = 1000;  // scheduled entries (10 to 1,000, the schedule's limit)
};

// RunStatusLine fills the schedule file, starts the server binary on it,
// measures and prints; 0 on success, 1 after an error (printed).
int RunStatusLine(const std::string& binary, const StatusLineOptions& options,
                  const std::atomic<bool>& interrupted);

}  // namespace lumra::schedbench
