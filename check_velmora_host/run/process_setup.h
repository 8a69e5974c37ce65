#pragma once

// What a process sets up once, before its first run: the libraries' process-wide state.

namespace velmora {

// Initialises libcurl and picks simdjson's implementation for this processor; call it once, at
// start, before any thread runs a check. False where libcurl could not start.
bool prepareProcess();

}  // namespace velmora
