#pragma once

// Services for runs carried out in a test's own process: a fetch that answers the agent
// registry's URL with one text and every other URL (the update service's) with another.

#include <atomic>
#include <string>

#include "check_velmora_host/http/http_fetch.h"
#include "tests/support/padded_text.h"

namespace velmora {

// A fetch that answers a URL ending in "/clients/" with registry, counting those requests in
// registryRequests, and any other URL with update.
inline Fetch servicesAnswering(std::string registry, std::string update,
                               std::atomic<int>& registryRequests) {
  return [registry = std::move(registry), update = std::move(update), &registryRequests](
             const std::string& url, std::size_t, RunClock::time_point, BodySink*) -> FetchOutcome {
    if (url.ends_with("/clients/")) {
      ++registryRequests;
      return paddedCopyOf(registry).value();
    }
    return paddedCopyOf(update).value();
  };
}

}  // namespace velmora
