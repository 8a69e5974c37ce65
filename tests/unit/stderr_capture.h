#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace velmora {

// Sends standard error into a pipe from construction until finish(); meant for the few short
// lines a test provokes, which must fit in the pipe's buffer.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    int ends[2];
    if (::pipe(ends) != 0) return;
    readEnd_ = ends[0];
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[1]);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() { finish(); }

  // Restores standard error and returns everything written to it meanwhile.
  std::string finish() {
    if (saved_ < 0) return captured_;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(readEnd_, buffer, sizeof buffer)) > 0) {
      captured_.append(buffer, static_cast<size_t>(got));
    }
    ::close(readEnd_);
    return captured_;
  }

 private:
  int readEnd_ = -1;
  int saved_ = -1;
  std::string captured_;
};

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
