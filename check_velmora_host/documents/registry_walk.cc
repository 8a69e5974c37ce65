#include "check_velmora_host/documents/registry_walk.h"

#include <algorithm>
#include <deque>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "check_velmora_host/base/quoted_text.h"
#include "check_velmora_host/documents/json_reading.h"

namespace velmora {

namespace {

using json::error_code;
using json::od::json_type;

constexpr std::string_view kDisconnected = "disconnected";
// Depths of the values the walk reads: members of the top-level object, their entries (the
// records), and the entries of a record.
constexpr int kGroupDepth = 2;
constexpr int kRecordDepth = 3;
constexpr int kRecordEntryDepth = 4;
// What a walk returns when its budget is spent: any failure stops the reader, and the walk
// knows its own reason.
constexpr error_code kStopped = simdjson::UNINITIALIZED;

// Reads a record (an object) and tells what it says of the status.
error_code readRecord(json::od::value& value, AgentRecord& record) {
  json::od::object entries;
  if (error_code code = value.get_object().get(entries)) {
    return code;
  }
  record.kind = AgentRecord::Kind::kNoStatus;
  record.status = {};
  return json::forEachMember(entries,
                             [&](std::string_view key, json::od::value& entry, std::uint32_t) {
                               if (key != "status") {
                                 return json::skipValue(entry, kRecordEntryDepth);
                               }
                               // A later "status" overrides an earlier one, whatever either holds.
                               const json_type kind = json::kindOf(entry);
                               if (kind == json_type::string) {
                                 std::string_view status;
                                 const error_code code = json::readString(entry, status);
                                 record.kind = AgentRecord::Kind::kStatus;
                                 record.status = keptForQuoting(status);
                                 return code;
                               }
                               record.kind = AgentRecord::Kind::kWrongKind;
                               record.subject = DecodedSubject::kAgentStatus;
                               record.found = json::jsonKindOf(kind);
                               return json::skipValue(entry, kRecordEntryDepth);
                             });
}

// Reads a top-level object and hands each of its records to sink.
error_code readGroup(json::od::value& value, std::uint32_t group, const AgentRecordSink& sink,
                     WorkBudget& budget) {
  json::od::object entries;
  if (error_code code = value.get_object().get(entries)) {
    return code;
  }
  AgentRecord record;
  return json::forEachMember(entries,
                             [&](std::string_view certname, json::od::value& entry, std::uint32_t) {
                               if (budget.spent()) {
                                 return kStopped;
                               }
                               const json_type kind = json::kindOf(entry);
                               error_code code = simdjson::SUCCESS;
                               if (kind == json_type::object) {
                                 code = readRecord(entry, record);
                               } else {
                                 code = json::skipValue(entry, kRecordDepth);
                                 record.kind = AgentRecord::Kind::kWrongKind;
                                 record.subject = DecodedSubject::kAgentRecord;
                                 record.found = json::jsonKindOf(kind);
                               }
                               if (!code) {
                                 sink(certname, group, record);
                               }
                               return code;
                             });
}

}  // namespace

StatusOf<DecodeFailure> RegistryScanner::scan(const PaddedBuffer& text, const AgentRecordSink& sink,
                                              const SkippedGroups& skipped,
                                              SkippedGroups& overridden, WorkBudget& budget) {
  overridden.clear();
  std::deque<std::uint64_t> keyHashes;  // of every top-level member: 8 bytes each
  auto nextSkipped = skipped.begin();
  bool stopped = false;
  StatusOf<DecodeFailure> scanned = reader_.read(
      text,
      [&](std::string_view key, json::od::value& value, std::uint32_t ordinal) {
        if (budget.spent()) {
          stopped = true;
          return kStopped;
        }
        const bool object = json::kindOf(value) == json_type::object;
        keyHashes.push_back(absl::Hash<std::string_view>{}(key));
        while (nextSkipped != skipped.end() && *nextSkipped < ordinal) {
          ++nextSkipped;
        }
        if (!object || (nextSkipped != skipped.end() && *nextSkipped == ordinal)) {
          return json::skipValue(value, kGroupDepth);
        }
        const error_code code = readGroup(value, ordinal, sink, budget);
        stopped = code == kStopped;
        return code;
      },
      budget);
  if (!stopped && scanned.ok()) {
    stopped = !findOverridden(text, keyHashes, overridden, budget);
  }
  if (stopped) {
    return json::failureOf(DecodeFailure::Kind::kNoTimeLeft);
  }
  return scanned;
}

bool RegistryScanner::findOverridden(const PaddedBuffer& text, std::deque<std::uint64_t>& keyHashes,
                                     SkippedGroups& overridden, WorkBudget& budget) {
  // Members of one key share a hash: where no two members do, none is overridden, which is
  // what registries send.
  std::sort(keyHashes.begin(), keyHashes.end());
  absl::flat_hash_set<std::uint64_t> shared;
  for (auto hash = std::adjacent_find(keyHashes.begin(), keyHashes.end()); hash != keyHashes.end();
       hash = std::adjacent_find(hash + 1, keyHashes.end())) {
    shared.insert(*hash);
  }
  std::deque<std::uint64_t>().swap(keyHashes);
  if (shared.empty()) {
    return true;
  }
  // Keys of shared hashes are told apart by their text, read once more: the last top-level
  // object of each key; an earlier one is overridden by any later member of the same key,
  // whatever that holds.
  absl::flat_hash_map<std::string_view, std::uint32_t> lastObjectOfKey;
  bool stopped = false;
  const StatusOf<DecodeFailure> read = reader_.read(
      text,
      [&](std::string_view key, json::od::value& value, std::uint32_t ordinal) {
        if (budget.spent()) {
          stopped = true;
          return kStopped;
        }
        if (shared.contains(absl::Hash<std::string_view>{}(key))) {
          if (const auto earlier = lastObjectOfKey.find(key); earlier != lastObjectOfKey.end()) {
            overridden.push_back(earlier->second);
            lastObjectOfKey.erase(earlier);
          }
          if (json::kindOf(value) == json_type::object) {
            lastObjectOfKey.emplace(key, ordinal);
          }
        }
        return json::skipValue(value, kGroupDepth);
      },
      budget);
  std::sort(overridden.begin(), overridden.end());
  return !stopped && read.ok();
}

bool DecidingRecord::follow(std::uint32_t group, const AgentRecord& record) {
  if (settled_) {
    return false;
  }
  if (any_ && group != group_ && record_.decides()) {
    // The last record of an earlier object decided: nothing later counts.
    settled_ = true;
    return false;
  }
  any_ = true;
  group_ = group;
  record_ = record;
  return true;
}

AgentStatus agentStatusOf(std::string_view certname, const AgentRecord* record) {
  if (record == nullptr) {
    return std::string(kDisconnected);
  }
  if (record->kind == AgentRecord::Kind::kWrongKind) {
    return json::wrongKind(record->subject, record->found, certname);
  }
  return std::string(record->status);
}

}  // namespace velmora
