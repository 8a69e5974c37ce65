#pragma once

// Why a probe gave no value: the failures of the layers below, as kinds with their details.

#include <string>
#include <variant>

#include "check_velmora_host/base/own_trouble.h"
#include "check_velmora_host/documents/decode_failure.h"
#include "check_velmora_host/documents/update_timestamp.h"
#include "check_velmora_host/http/http_fetch.h"

namespace velmora {

// The update timestamp did not read, for the reason fault tells.
struct UnreadableTimestamp {
  TimestampFault fault;

  bool operator==(const UnreadableTimestamp&) const = default;
};

// The time zone the update service writes its timestamps in could not be loaded.
struct UnknownTimeZone {
  std::string name;

  bool operator==(const UnknownTimeZone&) const = default;
};

// Memory ran out on the way to the verdict.
struct OutOfMemory {
  bool operator==(const OutOfMemory&) const = default;
};

// What ended a probe without a value.
using ProbeFailure =
    std::variant<FetchFailure, DecodeFailure, UnreadableTimestamp, UnknownTimeZone, OutOfMemory>;

// The trouble of the process's own that failure tells of, if any.
inline OwnTrouble ownTroubleIn(const ProbeFailure& failure) {
  if (std::holds_alternative<OutOfMemory>(failure)) {
    return OwnTrouble::kMemory;
  }
  if (const auto* fetch = std::get_if<FetchFailure>(&failure)) {
    return fetch->cause.kind == FetchCause::Kind::kOutOfMemory ? OwnTrouble::kMemory
                                                               : fetch->ownTrouble;
  }
  if (const auto* decode = std::get_if<DecodeFailure>(&failure)) {
    return decode->kind == DecodeFailure::Kind::kOutOfMemory ? OwnTrouble::kMemory
                                                             : OwnTrouble::kNone;
  }
  return OwnTrouble::kNone;
}

}  // namespace velmora
