#pragma once

// Private to the registry unit (registry.h): its callers see only agent statuses.
//
// Reading the agent registry's answer in one pass as it arrives, piece by piece, cut anywhere:
// the end scan validates it, and the records of every top-level object go to a sink as they
// end, as RegistryScanner hands them on. What it keeps does not grow with the answer: the
// certname and status of the record under way (a certname to kLongestStreamedKey bytes, a
// status as far as a line quotes it), the nesting, and 8 bytes for each top-level member.
//
// The few answers that this pass cannot settle alone are told apart at the end, for the exact
// reader to read whole: a text that goes wrong (the exact reader names the fault), one that a
// NUL byte ends, one that opens with a byte-order mark, one whose top-level value is no object, one
// with a top-level key listed twice, or with a certname longer than it keeps.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "check_velmora_host/base/run_clock.h"
#include "check_velmora_host/documents/json_end_scan.h"
#include "check_velmora_host/documents/registry_walk.h"

namespace velmora {

// Certname keys are kept up to this many bytes; a longer one sends the answer to the exact
// reader.
inline constexpr std::size_t kLongestStreamedKey = std::size_t{64} << 10;

class RegistryStreamReader final : private json::TokenListener {
 public:
  // How the answer read ends.
  enum class Ending {
    kRecordsWhole,    // a whole text: every record went to the sink
    kEndsEarly,       // valid as far as it goes, and it ends inside a value
    kNeedsExactRead,  // only the exact reader, reading it whole, can tell
    kNoTimeLeft,      // the budget was spent first
  };

  RegistryStreamReader(const AgentRecordSink& sink, WorkBudget& budget);

  // Reads the next piece of the answer.
  void read(std::string_view piece);

  // The ending, now that the whole answer was read.
  Ending finish();

 private:
  // What the string being read is to the walk.
  enum class StringRole : std::uint8_t { kNone, kTopLevelKey, kCertname, kEntryKey, kStatus };

  void beginContainer(bool object) override;
  void endContainer() override;
  bool beginString(bool key) override;
  void stringText(std::string_view text) override;
  void endString() override;
  void scalar(JsonKind kind) override;

  // A value of kind starts, or the value under way ends, at the nesting depth_.
  void valueStarts(JsonKind kind);
  void valueEnds();

  AgentRecordSink sink_;
  json::EndScanner scanner_;
  int depth_ = 0;  // containers open around what comes next
  bool topLevelObject_ = false;
  bool groupOpen_ = false;     // the top-level member under way is an object
  bool recordOpen_ = false;    // the record under way is an object
  std::uint32_t members_ = 0;  // top-level members so far
  std::deque<std::uint64_t> memberKeyHashes_;
  StringRole role_ = StringRole::kNone;
  bool stringIsKey_ = false;
  std::uint64_t keyHash_ = 0;
  std::string certname_;
  bool certnameCut_ = false;
  std::size_t entryKeyLength_ = 0;  // of the record entry's key under way
  bool entryKeyIsStatus_ = false;   // so far
  bool entryIsStatus_ = false;      // the value under way is the entry "status"
  AgentRecord record_;
  std::string status_;    // of the record under way, as much as a run keeps
  bool started_ = false;  // a byte was read
  bool needsExactRead_ = false;
};

}  // namespace velmora
