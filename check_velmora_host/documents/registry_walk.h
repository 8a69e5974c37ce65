#pragma once

// Private to the registry unit (registry.h): its callers see only agent statuses.
//
// Decoding the agent registry's answer into the records the walk for a certname visits. The
// walk passes over top-level values that are not objects and top-level members that a later
// member of the same key overrides; in each object it reaches, a certname's record is the
// last one listed under that key, and the first such record that decides (by a "status",
// or by being of the wrong kind) gives the certname's agent status.

#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "check_velmora_host/base/padded_buffer.h"
#include "check_velmora_host/base/result.h"
#include "check_velmora_host/base/run_clock.h"
#include "check_velmora_host/documents/decode_failure.h"
#include "check_velmora_host/documents/json_reading.h"
#include "check_velmora_host/documents/registry.h"

namespace velmora {

// What one record of a certname tells the walk.
struct AgentRecord {
  enum class Kind : char {
    kStatus = 's',     // a "status" string: status is the agent status
    kWrongKind = 'w',  // subject (the record or its status) is found, not what the walk wants
    kNoStatus = 'n',   // an object without "status": the walk goes on to the next object
  };
  // Of kStatus only: as much of the status as a run keeps (keptForQuoting), valid until the
  // decode ends.
  std::string_view status;
  Kind kind = Kind::kNoStatus;
  DecodedSubject subject = DecodedSubject::kAgentRecord;  // of kWrongKind only
  JsonKind found = JsonKind::kNull;                       // of kWrongKind only

  bool decides() const { return kind != Kind::kNoStatus; }
};

// Receives each record in a top-level object with its certname and the ordinal of the
// top-level member that lists it, in text order.
using AgentRecordSink =
    absl::FunctionRef<void(std::string_view certname, std::uint32_t group, const AgentRecord&)>;

// Which top-level members a scan passes over: their ordinals, in ascending order.
using SkippedGroups = std::vector<std::uint32_t>;

// Decodes the registry's answer, validating all of it, and hands every record of every
// top-level object to a sink. The texts a scan hands on stay valid until the next scan or the
// scanner's end.
class RegistryScanner {
 public:
  // Scans text, passing over the records of the members in skipped; overridden receives the
  // top-level members that a later one of the same key overrides, whose records the walk
  // never reaches. Stops with kNoTimeLeft where budget is spent first.
  StatusOf<DecodeFailure> scan(const PaddedBuffer& text, const AgentRecordSink& sink,
                               const SkippedGroups& skipped, SkippedGroups& overridden,
                               WorkBudget& budget);

 private:
  // Fills overridden from the hashes of the top-level members' keys that a scan of text saw,
  // which it takes; false where budget is spent first.
  bool findOverridden(const PaddedBuffer& text, std::deque<std::uint64_t>& keyHashes,
                      SkippedGroups& overridden, WorkBudget& budget);

  json::TopLevelReader reader_;
};

// Follows the records of one certname, in text order and without those of overridden members,
// to the one that decides its agent status. Only the last record of a top-level object counts,
// and only until one has decided: what is kept does not grow with the records.
class DecidingRecord {
 public:
  // True where record is now the one followed: a caller whose record's status will not stay
  // valid keeps a copy of it and points the record there (keepStatusIn).
  bool follow(std::uint32_t group, const AgentRecord& record);

  // The followed record's status is now status, a copy of it kept elsewhere.
  void keepStatusIn(std::string_view status) { record_.status = status; }

  // The record that decides, where one does: else the certname is "disconnected".
  const AgentRecord* deciding() const { return record_.decides() ? &record_ : nullptr; }

 private:
  // Laid out largest first: an answer that lists certnames twice keeps one of these for each.
  AgentRecord record_;
  std::uint32_t group_ = 0;
  bool settled_ = false;  // an earlier object's last record decided
  bool any_ = false;
};

// The agent status that record gives certname, where one decides (a copy of its status, or
// its failure); "disconnected" where none does.
AgentStatus agentStatusOf(std::string_view certname, const AgentRecord* record);

}  // namespace velmora
