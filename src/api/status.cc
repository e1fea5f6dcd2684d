/*
 * Turns a StatusInputs snapshot and the Host header into the JSON status document. StatusDocument
 * first settles the values that need a choice (window, titles, client list, local address) and
 * then fills in the members; ClientJSON renders one device. Nothing is kept between calls, but
 * looking up the stream titles may read files in the recordings directory.
 */
#include "api/status.h"

#include <chrono>

#include "library/catalogue.h"
#include "library/names.h"

namespace lumra::api {
namespace {

int64_t UnixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

nlohmann::json ClientJSON(const activity::StreamClient& client, const std::string& dir) {
  nlohmann::json resources = nlohmann::json::array();
  for (const activity::StreamClientResource& r : client.resources) {
    resources.push_back({{"count", r.count},
                         {"name", r.name},
                         {"title", library::streamDisplayTitle(dir, r.name)}});
  }
  return {{"ip", client.ip}, {"resources", std::move(resources)}, {"userAgent", client.userAgent}};
}

}  // namespace

nlohmann::json StatusDocument(const StatusInputs& in, std::string_view host_header) {
  nlohmann::json doc = nlohmann::json::object();

  std::string current, channel, program;
  int64_t start = 0, end = 0, duration = 0;
  if (in.session) {
    const StatusSession& s = *in.session;
    current = s.name;
    // Start, end and duration are each truncated on their own, so the duration can differ from end
    // minus start: 10.5 s to 20.4 s gives 10, 20 and 9.
    start = UnixSeconds(s.startTime);
    end = UnixSeconds(s.endTime);
    // The planned window, truncated towards zero.
    duration = std::chrono::duration_cast<std::chrono::seconds>(s.endTime - s.startTime).count();
    program = s.programTitle;
    channel = s.channelTitle;
    // Only when both metadata titles are empty does the name stand in;
    // one empty title stays empty.
    if (program.empty() && channel.empty()) {
      library::RecordingTitles t = library::decodeRecordingDisplayTitle(s.name);
      channel = std::move(t.channel);
      program = std::move(t.program);
    }
  }

  nlohmann::json clients = nlohmann::json::array();
  for (const activity::StreamClient& c : in.streamClients) {
    // Skipped here rather than at output, so that the device count below agrees with the list. A
    // resource whose count is 0 still keeps its device listed.
    if (c.resources.empty()) continue;
    clients.push_back(ClientJSON(c, in.recordingsDir));
  }

  const std::string host = library::extractHostIP(host_header);

  // Counts devices, not files, and has to be read before clients is moved into the document below.
  doc["activeStreams"] = clients.size();
  doc["buildVersion"] = in.buildVersion;
  doc["currentRecording"] = current;
  doc["isRecording"] = in.isRecording;
  doc["isRetrying"] = in.session.has_value() && in.isRetrying;
  doc["localIP"] = host.empty() ? in.localIP : host;
  doc["localIPRaw"] = in.localIP;
  doc["port"] = in.port;
  doc["publicIP"] = in.publicIP;
  doc["recordingChannelTitle"] = channel;
  doc["recordingDuration"] = duration;
  doc["recordingEnd"] = end;
  doc["recordingProgramTitle"] = program;
  doc["recordingStart"] = start;
  doc["recordings"] = in.recordings;
  doc["recordingsDir"] = in.recordingsDir;
  doc["scheduled"] = in.scheduled;
  doc["streamClients"] = std::move(clients);
  doc["uptime"] = in.uptimeSeconds;
  return doc;
}

}  // namespace lumra::api
