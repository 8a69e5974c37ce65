#pragma once

#include <cstdint>
#include <string>

#include "check_velmora_host/status_document.h"

// Obtains the document at url, from the agent cache where useCache allows; ends the run with
// its failure line on any fault, so it returns only a decoded document.
StatusDocument getResult(const std::string& url, bool useCache);

// The certname's update age in whole minutes, from the update service.
std::int64_t vorkClient();

// The certname's agent status from the agent registry, "disconnected" where it is not listed.
std::string agentClient();
