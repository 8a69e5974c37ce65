#include "check_velmora_host/run/logger.h"

#include <unistd.h>

#include "absl/time/clock.h"
#include "check_velmora_host/base/posix_io.h"

namespace velmora {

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
  // A failed write goes unreported: there is nowhere left to report it.
  writeAll(STDERR_FILENO, line);
}

}  // namespace velmora
