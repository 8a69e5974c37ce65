#pragma once

// The messages of a run's log lines, as tests compare them.

#include <gtest/gtest.h>

#include <cstddef>
#include <regex>
#include <string>
#include <vector>

namespace velmora {

// The messages of the log lines in captured, each checked for its date-and-time stamp.
inline std::vector<std::string> logMessages(const std::string& captured) {
  static const std::regex kStamp("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  std::vector<std::string> messages;
  std::size_t start = 0;
  while (start < captured.size()) {
    std::size_t end = captured.find('\n', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "log line without a line feed: " << captured.substr(start);
      end = captured.size();
    }
    std::string line = captured.substr(start, end - start);
    std::smatch stamp;
    if (std::regex_search(line, stamp, kStamp)) {
      messages.push_back(line.substr(static_cast<std::size_t>(stamp.length(0))));
    } else {
      ADD_FAILURE() << "log line without a stamp: " << line;
      messages.push_back(line);
    }
    start = end + 1;
  }
  return messages;
}

}  // namespace velmora
