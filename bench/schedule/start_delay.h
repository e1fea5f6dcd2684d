// The scheduled start delay: how long after an entry's due second the
// server's capture receives its first media byte, beside the floor of
// "wake at the second, connect, first byte" measured by a client of the
// benchmark on the same source in the same run.
#pragma once

#include <atomic>
#include <string>

namespace lumra::schedbench {

struct StartDelayOptions {
  int starts = 20;  // scheduled entries (2 to 100)
  int spacing = 3;  // seconds between two due seconds (2 to 30)
};

// RunStartDelay starts the server binary on fresh directories, schedules
// the entries, measures and prints; 0 when every start was seen, 1 after an
// error (printed).
int RunStartDelay(const std::string& binary, const StartDelayOptions& options,
                  const std::atomic<bool>& interrupted);

}  // namespace lumra::schedbench
