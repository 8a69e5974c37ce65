#pragma once

// The bytes of a run's request as the plugin's own encoder makes them, for tests of what the
// helper reads.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "check_velmora_host/plugin_request.h"

namespace velmora {

// The request of a run with arguments (the program's name first), started at started (in
// nanoseconds of CLOCK_MONOTONIC) in zone; nothing where the plugin's encoder refuses it.
inline std::optional<std::string> pluginRequest(std::vector<std::string> arguments,
                                                std::uint64_t started, const char* zone) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) {
    argv.push_back(argument.data());
  }
  VelmoraBuffer request{};
  const bool built =
      velmoraBuildRequest(&request, static_cast<int>(argv.size()), argv.data(), started, zone) != 0;
  std::optional<std::string> bytes;
  if (built) {
    bytes.emplace(request.data, request.size);
  }
  std::free(request.data);
  return bytes;
}

}  // namespace velmora
