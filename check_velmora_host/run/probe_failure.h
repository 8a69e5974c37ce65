#pragma once

// Why a probe gave no value: the failures of the layers below, as kinds with their details.

#include <string>
#include <variant>

#include "check_velmora_host/documents/decode_failure.h"
#include "check_velmora_host/http/http_fetch.h"

namespace velmora {

// The update timestamp did not read; description is the reader's ("parsing time ...").
struct UnreadableTimestamp {
  std::string description;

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

}  // namespace velmora
