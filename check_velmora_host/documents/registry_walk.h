#pragma once

// Private to the registry unit (registry.h): its callers see only agent statuses.
//
// Decoding the agent registry's answer into the records the walk for a certname visits. The
// walk passes over top-level values that are not objects and top-level members that a later
// member of the same key overrides; in each object it reaches, a certname's record is the
// last one listed under that key, and the first such record that decides (by a "status",
// or by being of the wrong kind) gives the certname's agent status.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check_velmora_host/base/padded_buffer.h"
#include "check_velmora_host/base/result.h"
#include "check_velmora_host/documents/decode_failure.h"
#include "check_velmora_host/documents/registry.h"

namespace velmora {

// What one record of a certname tells the walk.
struct AgentRecord {
  enum class Kind : char {
    kStatus = 's',     // a "status" string: status is the agent status
    kWrongKind = 'w',  // subject (the record or its status) is found, not what the walk wants
    kNoStatus = 'n',   // an object without "status": the walk goes on to the next object
  };
  std::uint32_t group = 0;   // the top-level member that lists it, counted in text order
  std::uint32_t member = 0;  // its place among that member's entries
  Kind kind = Kind::kNoStatus;
  std::string status;                                     // of kStatus only
  DecodedSubject subject = DecodedSubject::kAgentRecord;  // of kWrongKind only
  JsonKind found = JsonKind::kNull;                       // of kWrongKind only
};

// Receives each record in a top-level object with its certname, in text order. The texts are
// valid until the decode ends.
using AgentRecordSink = std::function<void(std::string_view certname, const AgentRecord& record)>;

// Decodes the registry's answer in text, validating all of it, and hands every record of every
// top-level object to sink; overriddenGroups receives the top-level members that a later one
// of the same key overrides, whose records the walk never reaches.
StatusOf<DecodeFailure> scanRegistry(const PaddedBuffer& text, const AgentRecordSink& sink,
                                     std::vector<std::uint32_t>& overriddenGroups);

// The agent status that the records of certname decide, given in text order, passing over
// those of overridden groups: the status, the failure of a record, or "disconnected" where none
// decides.
AgentStatus agentStatusFrom(std::string_view certname, std::span<const AgentRecord> records,
                            std::span<const std::uint32_t> overriddenGroups);

}  // namespace velmora
