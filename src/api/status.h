// The status document: whether a recording runs and what it is, the
// server's addresses, port, version and uptime, how many recordings and
// scheduled programmes exist, and which devices stream which recordings.
// The web page asks for it every 8 seconds.
//
// The server copies what the subsystems hold (each under its own lock) into
// a StatusInputs; StatusDocument then builds the document with no lock
// held, since the stream titles read sidecar files.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "activity/tracker.h"
#include "base/clock.h"

namespace lumra::api {

// The planned window and titles of the active recording.
struct StatusSession {
  std::string name;
  WallTime startTime;
  WallTime endTime;
  // From the recording's metadata; both empty when it has none.
  std::string programTitle;
  std::string channelTitle;
};

struct StatusInputs {
  std::string buildVersion;
  int32_t port = 0;
  std::string localIP;   // the server's own address
  std::string publicIP;  // whatever text the public address holds
  std::string recordingsDir;
  bool isRecording = false;
  bool isRetrying = false;
  std::optional<StatusSession> session;
  // Devices with their listed resources, newest activity first.
  std::vector<activity::StreamClient> streamClients;
  size_t recordings = 0;
  size_t scheduled = 0;
  // Whole seconds since the server started; 0 before it has.
  int64_t uptimeSeconds = 0;
};

// StatusDocument builds the 19 members (nlohmann::json keeps them in byte
// order). host_header is the request's Host value: a private address in it
// is reported as "localIP". Reads the sidecars of streamed recordings for
// their titles.
nlohmann::json StatusDocument(const StatusInputs& in, std::string_view host_header);

}  // namespace lumra::api
