#pragma once

// The check's HTTP client: one GET with its settings, own redirect loop and strict gzip.

#include <chrono>
#include <string>
#include <variant>

#include "check_velmora_host/base/padded_buffer.h"

namespace velmora {

// Why a fetch produced no body.
struct FetchFailure {
  enum class Step {
    kRequest,   // no request could be made from the URL; description "parse URL: cause"
    kExchange,  // connecting, TLS, protocol, redirects; description "Get URL: cause"
    kStatus,    // the final answer was not 200; description is its status text ("204 No Content")
    kBody,      // reading or inflating the body failed; description says why
  };
  Step step;
  std::string description;
};

// The whole body of a 200 answer (decompressed where it was gzip), or the step that failed.
using FetchOutcome = std::variant<PaddedBuffer, FetchFailure>;

// The clock of the run's time limit.
using RunClock = std::chrono::steady_clock;

// GETs url over HTTPS with the check's client settings, giving up at runDeadline at the latest.
FetchOutcome fetchBody(const std::string& url, RunClock::time_point runDeadline);

}  // namespace velmora
