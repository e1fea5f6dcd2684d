// Fixed texts of usage analytics: the identity file and its keys, the
// collection request, the event names and parameter keys, and the log
// lines of the switch.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace lumra::analytics {

// The identity file in the data directory and its keys, in record order.
inline constexpr std::string_view kAnalyticsFileName = "analytics.json";
inline constexpr std::string_view kKeyClientID = "client_id";
inline constexpr std::string_view kKeyInstallationID = "installation_id";

// Host files tried in order for the machine identity.
inline constexpr std::array<std::string_view, 3> kMachineIDPaths = {
    "/etc/machine-id", "/var/lib/dbus/machine-id", "/proc/sys/kernel/random/boot_id"};
// The fixed parts of the derived installation identity, after the machine
// identity and the host identifier.
inline constexpr std::array<std::string_view, 3> kIdentityWords = {"linux", "arm", "lumra-nas"};

// The collection request: the path appended to the configured service
// address, the query keys, the body keys.
inline constexpr std::string_view kCollectPath = "/mp/collect";
inline constexpr std::string_view kQueryMeasurementID = "measurement_id=";
inline constexpr std::string_view kQueryAPISecret = "&api_secret=";
inline constexpr std::string_view kContentTypeName = "Content-Type";
inline constexpr std::string_view kContentTypeJSON = "application/json";
inline constexpr std::string_view kBodyEvents = "events";
inline constexpr std::string_view kBodyName = "name";
inline constexpr std::string_view kBodyParams = "params";

// Events and their parameters.
inline constexpr std::string_view kEventServerStart = "server_start";
inline constexpr std::string_view kEventRecordStart = "record_start";
inline constexpr std::string_view kEventRecordStop = "record_stop";
inline constexpr std::string_view kEventRecordScheduled = "record_scheduled";
inline constexpr std::string_view kEventClientAgent = "client_agent";
inline constexpr std::string_view kParamPort = "port";
inline constexpr std::string_view kParamFormat = "format";
inline constexpr std::string_view kParamDuration = "duration";
inline constexpr std::string_view kParamStart = "start";
inline constexpr std::string_view kParamUserAgent = "ua";
inline constexpr std::string_view kParamSource = "src";
// Added to every event.
inline constexpr std::string_view kParamInstallationID = "installation_id";
inline constexpr std::string_view kParamPlatform = "platform";
inline constexpr std::string_view kParamArch = "arch";
inline constexpr std::string_view kParamBuild = "server_build";

// Where a client agent was seen.
inline constexpr std::string_view kSourceAPI = "api";
inline constexpr std::string_view kSourceStream = "stream";

inline constexpr std::string_view kPlatformNAS = "linux_nas";
inline constexpr std::string_view kPlatformMac = "macos";

// Only agents of the player application are reported, cut to this many
// bytes.
inline constexpr std::string_view kAgentPrefix = "lumra";
inline constexpr size_t kMaxAgentBytes = 100;
// An agent is reported again at the earliest this long after its last
// report.
inline constexpr std::chrono::hours kAgentPeriod{12};

// Log lines of the switch at start.
inline constexpr std::string_view kLogEnabled =
    "analytics enabled: installation_id={} platform={} arch={} build={}";
inline constexpr std::string_view kLogDisabled = "analytics disabled: {}";

}  // namespace lumra::analytics
