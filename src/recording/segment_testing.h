// Helpers for the tests of this folder. FakeControl: a recording session's
// side of one segment for the capture tests: a stop source, an end time on
// the steady clock and the registered cancels. Packets, Garbage: transport
// stream input. Slurp: a file's content.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/files.h"
#include "recording/segment.h"
#include "recording/ts_aligner.h"

namespace lumra::recording::testing {

// Packets returns n transport stream packets numbered in their second byte
// from first on, so that a test sees where an output starts.
inline std::string Packets(int n, int first = 0) {
  std::string out;
  for (int i = first; i < first + n; ++i) {
    std::string p(kTsPacketSize, '\xff');
    p[0] = kTsSyncByte;
    p[1] = static_cast<char>(i);
    out += p;
  }
  return out;
}

// Garbage returns n bytes without a sync byte.
inline std::string Garbage(size_t n) { return std::string(n, 'g'); }

// Slurp returns a file's content, or a marker that names the file.
inline std::string Slurp(const std::string& path) {
  Result<std::string> data = ReadFile(path);
  return data ? *data : "<unreadable " + path + ">";
}

class FakeControl : public SegmentControl {
 public:
  explicit FakeControl(std::chrono::milliseconds until_end = std::chrono::seconds(30))
      : end_(std::chrono::steady_clock::now() + until_end) {}
  std::stop_token stop_token() const override { return stop_.get_token(); }
  SteadyTime end() const override { return end_; }
  bool RegisterCancel(std::function<void()> cancel) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (refuse_registration_ || stopped_) return false;
    cancels_.push_back(std::move(cancel));
    return true;
  }
  // Stop ends the recording the way the session does: through the stop
  // token, through the registered cancels, or both.
  void Stop(bool token, bool cancels) {
    std::vector<std::function<void()>> to_call;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
      if (cancels) to_call.swap(cancels_);
    }
    if (token) stop_.request_stop();
    for (auto& c : to_call) c();
  }
  void RefuseRegistration() {
    std::lock_guard<std::mutex> lock(mu_);
    refuse_registration_ = true;
  }
  size_t registered() {
    std::lock_guard<std::mutex> lock(mu_);
    return cancels_.size();
  }
  // CallCancels calls what was registered, as a late stop would.
  void CallCancels() {
    std::vector<std::function<void()>> to_call;
    {
      std::lock_guard<std::mutex> lock(mu_);
      to_call = cancels_;
    }
    for (auto& c : to_call) c();
  }

 private:
  std::stop_source stop_;
  const SteadyTime end_;
  std::mutex mu_;
  bool refuse_registration_ = false;
  bool stopped_ = false;
  std::vector<std::function<void()>> cancels_;
};

}  // namespace lumra::recording::testing
