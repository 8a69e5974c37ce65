#pragma once

// What a process sets up once, before its first run: the libraries' process-wide state.

#include "check_velmora_host/base/result.h"

namespace velmora {

// Initialises libcurl and picks simdjson's implementation for this processor; call it once, at
// start, before any thread runs a check. A failure says which library could not start.
Status prepareProcess();

}  // namespace velmora
