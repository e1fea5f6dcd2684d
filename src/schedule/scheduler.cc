#include "schedule/scheduler.h"

#include <limits>
#include <optional>

#include "library/metadata.h"

namespace lumra::schedule {

namespace {

std::chrono::nanoseconds FromSeconds(int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (seconds > kMax) return std::chrono::nanoseconds::max();
  if (seconds < -kMax) return std::chrono::nanoseconds::min();
  return std::chrono::seconds(seconds);
}

}  // namespace

// The passes come this long after each second of the wall clock, so that
// the pass that reads a new second runs just after it begins.
constexpr std::chrono::milliseconds kAfterTheSecond{20};

void Scheduler::Start() {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { Loop(std::move(stop)); });
  // An entry due at a second then starts within milliseconds of it instead
  // of up to a period later. The grid keeps to the steady clock; a later
  // step of the wall clock shifts where the passes fall within its seconds.
  auto into_second = options_.wall->Now().time_since_epoch() % std::chrono::seconds(1);
  if (into_second < into_second.zero()) into_second += std::chrono::seconds(1);
  const auto first = std::chrono::duration_cast<TimerService::Duration>(
      std::chrono::seconds(1) - into_second + kAfterTheSecond);
  timer_ = options_.timers->Every(first, options_.period, [this] {
    MutexLock lock(mu_);
    tick_pending_ = true;  // a tick while one is pending is dropped
    wake_.SignalAll();
  });
}

void Scheduler::Stop() {
  if (timer_ != kNoTimer) {
    options_.timers->CancelAndWait(timer_);
    timer_ = kNoTimer;
  }
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void Scheduler::Wake() {
  MutexLock lock(mu_);
  wake_.SignalAll();
}

void Scheduler::Loop(std::stop_token stop) {
  std::stop_callback on_stop(stop, [this] { Wake(); });
  std::stop_callback on_shutdown(options_.shutdown, [this] { Wake(); });
  while (true) {
    {
      MutexLock lock(mu_);
      while (!tick_pending_ && !stop.stop_requested() && !options_.shutdown.stop_requested()) {
        wake_.Wait(mu_);
      }
      if (stop.stop_requested() || options_.shutdown.stop_requested()) return;
      tick_pending_ = false;
    }
    tickSchedule();
    MutexLock lock(mu_);
    ++passes_;
  }
}

uint64_t Scheduler::passes() const {
  MutexLock lock(mu_);
  return passes_;
}

void Scheduler::tickSchedule() {
  if (options_.shutdown.stop_requested()) return;
  // One "now" for the whole pass.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(options_.wall->Now().time_since_epoch())
          .count();
  const std::optional<DueEntry> due = options_.store->FindDue(now);
  if (!due) return;
  // The session record first: once the entry has left the schedule file,
  // only the record brings the programme back after a crash.
  std::optional<recording::PreparedRecording> prepared =
      options_.starter->PrepareRecording(due->url, due->name, FromSeconds(due->duration_seconds),
                                         library::decodeRecordingMetadata(due->metadata));
  if (!options_.store->TakeDue(*due)) {
    // Removed by a client meanwhile.
    if (prepared) options_.starter->DropPrepared(*prepared);
    return;
  }
  if (prepared) options_.starter->startPrepared(std::move(*prepared), "");
}

}  // namespace lumra::schedule
