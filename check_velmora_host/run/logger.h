#pragma once

// The log lines on standard error: a local date-and-time stamp, then the message.

#include <string>
#include <string_view>

#include "absl/time/time.h"

namespace velmora {

// The log line for message at now: local "YYYY/MM/DD HH:MM:SS ", message, and a line feed
// unless message already ends with one.
std::string logLineText(std::string_view message, absl::Time now);

// Writes message to standard error as one log line stamped with the current local time.
void logLine(std::string_view message);

}  // namespace velmora
