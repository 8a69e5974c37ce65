#pragma once

#include <string_view>

inline constexpr int kExitOk = 0;
inline constexpr int kExitCritical = 2;

// Writes line and a line feed to standard output and ends the process with exitStatus.
[[noreturn]] void endRun(std::string_view line, int exitStatus);

// Ends the run with "UNKNOWN: " and the description, exit status 0.
[[noreturn]] void reportFailure(std::string_view description);
