/*
 * Turns each event into a finished JSON body on the caller's thread and leaves the sending to one
 * background thread. logEvent adds the constant fields, encodes and appends to queue_; Run takes
 * bodies off the front and hands each to Post, which sends it to the address built once at
 * construction. The queue, the drop count and the stop flag are shared under mu_, and wake_ tells
 * the sender of a new body or of the stop. newAnalyticsClient settles the identities before it
 * builds a client.
 */
#include "analytics/client.h"

#include <utility>

#include "analytics/identity.h"
#include "analytics/texts.h"
#include "base/strings.h"
#include "fetch/fetch.h"
#include "http/writer.h"
#include "log/log.h"

namespace lumra::analytics {
namespace {

// The answer of the collection service is read and dropped.
class DiscardSink final : public fetch::Sink {
 public:
  Status OnResponse(const fetch::ResponseHead&) override { return Status::Ok(); }
  Status OnData(std::string_view) override { return Status::Ok(); }
};

// Blanks go before slashes, since a trailing blank would hide them: "host:80// " becomes
// "host:80". Both values are escaped because a "&" in one would start a new query parameter.
std::string CollectURL(std::string_view endpoint, const ClientFields& f) {
  std::string url(TrimSpace(endpoint));
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += kCollectPath;
  url += '?';
  url += kQueryMeasurementID;
  url += QueryEscape(f.measurementID);
  url += kQueryAPISecret;
  url += QueryEscape(f.apiSecret);
  return url;
}

}  // namespace

std::string_view BuildPlatform() {
#if defined(__APPLE__)
  return kPlatformMac;
#else
  return kPlatformNAS;
#endif
}

std::string_view BuildArch() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

// CollectURL reads the members, not the parameters, which are moved from by then; this relies on
// fields_ and options_ being declared before url_.
analyticsClient::analyticsClient(ClientFields fields, ClientOptions options)
    : fields_(std::move(fields)),
      options_(std::move(options)),
      url_(CollectURL(options_.endpoint, fields_)),
      sender_([this](std::stop_token stop) { Run(stop); }) {}

analyticsClient::~analyticsClient() { Stop(); }

void analyticsClient::Stop() {
  {
    MutexLock lock(mu_);
    stopped_ = true;
    queue_.clear();
  }
  // The token reaches a request in flight through Post; the signal below reaches a sender that
  // waits on an empty queue.
  sender_.request_stop();
  wake_.SignalAll();
  // After the first join the thread is no longer joinable, so the destructor may follow an
  // explicit Stop.
  if (sender_.joinable()) sender_.join();
}

uint64_t analyticsClient::dropped() const {
  MutexLock lock(mu_);
  return dropped_;
}

void analyticsClient::logEvent(std::string_view name, nlohmann::json params) {
  if (name.empty()) return;
  // Assigning by key throws on an array or a number, so anything but an object is replaced.
  if (!params.is_object()) params = nlohmann::json::object();
  // Written after the caller's parameters, so these values win over equal names.
  params[std::string(kParamInstallationID)] = fields_.installationID;
  params[std::string(kParamPlatform)] = fields_.platform;
  params[std::string(kParamArch)] = fields_.arch;
  params[std::string(kParamBuild)] = fields_.buildVersion;
  nlohmann::json event = nlohmann::json::object();
  event[std::string(kBodyName)] = std::string(name);
  event[std::string(kBodyParams)] = std::move(params);
  nlohmann::json body = nlohmann::json::object();
  body[std::string(kKeyClientID)] = fields_.clientID;
  body[std::string(kBodyEvents)] = nlohmann::json::array({std::move(event)});
  std::optional<std::string> encoded = http::EncodeJSON(body);
  if (!encoded) return;
  {
    MutexLock lock(mu_);
    if (stopped_) return;
    // The body being sent has already left the queue: with a capacity of 16, one can be in flight
    // while 16 wait.
    if (queue_.size() >= options_.queue_capacity) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(*encoded));
  }
  wake_.Signal();
}

void analyticsClient::Run(std::stop_token stop) {
  for (;;) {
    std::string body;
    {
      MutexLock lock(mu_);
      // Stop sets stopped_ under mu_ before it signals, so the wake-up is
      // never lost.
      while (queue_.empty() && !stopped_) wake_.Wait(mu_);
      // The wait also ends with an empty queue on a stop, so this test must come before front().
      if (stopped_) return;
      body = std::move(queue_.front());
      queue_.pop_front();
    }
    Post(body, stop);
  }
}

void analyticsClient::Post(const std::string& body, std::stop_token stop) const {
  fetch::Request request;
  request.url = url_;
  request.method = fetch::Method::kPost;
  request.headers = {{std::string(kContentTypeName), std::string(kContentTypeJSON)}};
  request.body = body;
  request.total_limit = options_.request_limit;
  request.max_redirects = 0;
  request.stop = std::move(stop);
  DiscardSink sink;
  // The outcome is of no interest: an event that did not arrive is lost.
  (void)fetch::Fetch(request, sink);
}

std::unique_ptr<analyticsClient> newAnalyticsClient(const settings::Config& cfg,
                                                    ClientOptions options) {
  if (cfg.GA4MeasurementID.empty() || cfg.GA4APISecret.empty()) return nullptr;
  Result<AnalyticsIDs> ids = loadOrCreateAnalyticsIDs(cfg.DataDir, cfg.InstallationIDPath);
  if (!ids) {
    Log(kLogDisabled, ids.error().message());
    return nullptr;
  }
  // The initialisers are matched by position and are all strings: reordering ClientFields would
  // still compile but mix up the values.
  ClientFields fields{cfg.GA4MeasurementID,  cfg.GA4APISecret,         ids->clientID,
                      ids->installationID,   std::string(BuildPlatform()), std::string(BuildArch()),
                      cfg.BuildVersion};
  Log(kLogEnabled, fields.installationID, fields.platform, fields.arch, fields.buildVersion);
  // The configured endpoint replaces one set by the caller; the other options are kept.
  options.endpoint = cfg.GA4Endpoint;
  return std::make_unique<analyticsClient>(std::move(fields), std::move(options));
}

}  // namespace lumra::analytics
