#include "analytics/analytics.h"

namespace lumra::analytics {

void Analytics::trackAnalyticsUserAgent(std::string_view, std::string_view) {}

}  // namespace lumra::analytics
