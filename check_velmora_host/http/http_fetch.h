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

namespace velmora {

// Why a fetch produced no body: the step that failed, the URL it was at and the cause in the
// HTTP client's words, where the step has one.
struct FetchFailure {
  enum class Step {
    kRequest,      // no request could be made from url
    kExchange,     // connecting, TLS, protocol or redirects failed at url
    kNoTimeLeft,   // the run's time limit ended the fetch before url answered
    kStatus,       // the final answer was not 200; cause is its status text ("204 No Content")
    kBody,         // reading or inflating the body failed
    kOutOfMemory,  // the body's buffer could not grow
  };
  Step step = Step::kExchange;
  std::string url;
  std::string cause;
  // Where the cause was the process's own (no descriptor for a socket, no thread for a name
  // lookup), not the service's.
  OwnTrouble ownTrouble = OwnTrouble::kNone;

  bool operator==(const FetchFailure&) const = default;
};

// The whole body of a 200 answer (decompressed where it was gzip), or the step that failed.
using FetchOutcome = std::variant<PaddedBuffer, FetchFailure>;

// How a run fetches an answer: GETs url, takes a body of at most maxBodyBytes (decompressed),
// and gives up at deadline at the latest.
using Fetch = std::function<FetchOutcome(const std::string& url, std::size_t maxBodyBytes,
                                         RunClock::time_point deadline)>;

// Initialises the HTTP client library for the whole process; once, before the first fetch.
Status prepareHttpClient();

class TransferLoop;

// GETs url over HTTPS with the check's client settings, taking a body of at most maxBodyBytes
// (decompressed; a longer one fails as kBody with kBodyTooLarge, at the moment it passes) and
// giving up at deadline at the latest, on connections of its own that close when it ends.
FetchOutcome fetchBody(const std::string& url, std::size_t maxBodyBytes,
                       RunClock::time_point deadline);

// The same fetch carried out by loop, on the connections it keeps open, with the body's memory
// charged to budget where one is given.
FetchOutcome fetchBodyThrough(TransferLoop& loop, const std::string& url, std::size_t maxBodyBytes,
                              RunClock::time_point deadline, MemoryBudget* budget = nullptr);

}  // namespace velmora
