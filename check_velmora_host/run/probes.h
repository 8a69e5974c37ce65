#pragma once

// The two probes of a run: the certname's update age from the update service, and its agent
// status from the agent registry.

#include <cstdint>
#include <string>

#include "check_velmora_host/base/result.h"
#include "check_velmora_host/run/probe_failure.h"
#include "check_velmora_host/run/status_sources.h"

namespace velmora {

// The certname's update age in whole minutes, from the update service.
Result<std::int64_t, ProbeFailure> vorkClient(const std::string& certname,
                                              const DocumentSources& sources);

// The certname's agent status from the agent registry, "disconnected" where it is not listed.
Result<std::string, ProbeFailure> agentClient(const std::string& certname,
                                              const DocumentSources& sources);

}  // namespace velmora
