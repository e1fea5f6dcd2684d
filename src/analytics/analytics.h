// Analytics is the usage-analytics sender that other subsystems call. Usage
// analytics are not part of this build: every call does nothing, so that
// turning them on later changes no caller.
#pragma once

#include <string_view>

namespace lumra::analytics {

class Analytics {
 public:
  // trackAnalyticsUserAgent notes the user agent of an API or download
  // request (source "api" or "stream").
  void trackAnalyticsUserAgent(std::string_view agent, std::string_view source);
};

}  // namespace lumra::analytics
