#pragma once

// The check's HTTP client: one GET with its settings, own redirect loop and strict gzip.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <variant>

#include "check_velmora_host/base/memory_budget.h"
#include "check_velmora_host/base/own_trouble.h"
#include "check_velmora_host/base/padded_buffer.h"
#include "check_velmora_host/base/run_clock.h"
#include "check_velmora_host/http/body_sink.h"
#include "check_velmora_host/http/fetch_failure.h"

namespace velmora {

// The whole body of a 200 answer (decompressed where it was gzip), or the step that failed. A
// body handed to a sink as it arrived is not there as well: the buffer is empty.
using FetchOutcome = std::variant<PaddedBuffer, FetchFailure>;

// How a run fetches an answer: GETs url, takes a body of at most maxBodyBytes (decompressed),
// and gives up at deadline at the latest. Where sink is given, the body may go to it as it
// arrives (a fetch that gathers it whole returns it instead).
using Fetch = std::function<FetchOutcome(const std::string& url, std::size_t maxBodyBytes,
                                         RunClock::time_point deadline, BodySink* sink)>;

// Initialises the HTTP client library for the whole process; once, before the first fetch.
// False where it could not.
bool prepareHttpClient();

class TransferLoop;

// GETs url over HTTPS with the check's client settings, taking a body of at most maxBodyBytes
// (decompressed; a longer one fails as kBody with kBodyTooLarge, at the moment it passes) and
// giving up at deadline at the latest, on connections of its own that close when it ends.
FetchOutcome fetchBody(const std::string& url, std::size_t maxBodyBytes,
                       RunClock::time_point deadline, BodySink* sink = nullptr);

// The same fetch carried out by loop, on the connections it keeps open, with the body's memory
// charged to budget where one is given.
FetchOutcome fetchBodyThrough(TransferLoop& loop, const std::string& url, std::size_t maxBodyBytes,
                              RunClock::time_point deadline, MemoryBudget* budget = nullptr,
                              BodySink* sink = nullptr);

}  // namespace velmora
