#include "check_velmora_host/logger.h"

#include <unistd.h>

#include <cerrno>

#include "absl/time/clock.h"

std::string logLineText(std::string_view message, absl::Time now) {
  std::string line = absl::FormatTime("%Y/%m/%d %H:%M:%S ", now, absl::LocalTimeZone());
  line.append(message);
  if (line.back() != '\n') {
    line.push_back('\n');
  }
  return line;
}

void logLine(std::string_view message) {
  const std::string line = logLineText(message, absl::Now());
  // One write for the whole line, so lines of runs sharing a terminal or log do not interleave.
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // Nowhere left to tell anyone.
    }
    rest.remove_prefix(static_cast<size_t>(written));
  }
}
