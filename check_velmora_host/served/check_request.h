#pragma once

// The helper's side of the wire format (wire_format.h): a plugin's request read into a value,
// and the bytes of an answer or a refusal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check_velmora_host/base/result.h"
#include "check_velmora_host/run/run.h"
#include "check_velmora_host/served/helper_faults.h"

namespace velmora {

// One run asked for by a plugin.
struct CheckRequest {
  std::uint64_t startedNanoseconds = 0;  // the plugin's start on CLOCK_MONOTONIC
  std::string zoneName;                  // the plugin's time zone, as absl::LoadTimeZone takes it
  std::vector<std::string> arguments;    // the plugin's argument vector, its name first
};

// The length that the first kRequestHeaderBytes of a request announce for the rest, or why
// they are not a request's.
inline constexpr std::size_t kRequestHeaderBytes = 8;
Result<std::size_t, RequestFault> requestBodyLength(std::string_view header);

// Whether the first kRequestHeaderBytes of a request ask for the helper's counters.
bool isStatusRequest(std::string_view header);

// The bytes of a request for the helper's counters, and of the answer that gives them.
std::string encodeStatusRequest();
std::string encodeStatusAnswer(std::string_view counters);

// The counters in the bytes of a whole status answer, or nothing where they are none.
std::optional<std::string> decodeStatusAnswer(std::string_view answer);

// The request whose body (what follows the header) is body, or why it is not one.
Result<CheckRequest, RequestFault> decodeCheckRequest(std::string_view body);

// The bytes that give a plugin a run's output.
std::string encodeAnswer(const RunOutput& output);

// The bytes that tell a plugin to run the check itself, and why.
std::string encodeRefusal(std::string_view reason);

}  // namespace velmora
