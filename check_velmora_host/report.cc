/*
 * Joins a run's last line and its line feed in one string, so that a single fwrite takes both.
 */
#include "check_velmora_host/report.h"

#include <cstdio>
#include <cstdlib>
#include <string>

void endRun(std::string_view line, int exitStatus) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  std::exit(exitStatus);
}

void reportFailure(std::string_view description) {
  endRun("UNKNOWN: " + std::string(description), kExitOk);
}
