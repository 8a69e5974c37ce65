#pragma once

// The agent registry's answer as the check reads it: the agent status of one certname, found by
// decoding the answer as it arrives (or whole), or by one lookup in the index that a decode of
// the same answer wrote for the runs after it. An index holds, for every certname, the one record
// that decides its status (a status kept as far as a line can quote it), and names the exact cache
// file it was built from; it is trusted for no other, and any fault in it only means decoding the
// answer again. This unit knows no paths: its callers open
// and create the files and hand it their descriptors.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/functional/function_ref.h"
#include "check_velmora_host/base/memory_budget.h"
#include "check_velmora_host/base/padded_buffer.h"
#include "check_velmora_host/base/posix_io.h"
#include "check_velmora_host/base/result.h"
#include "check_velmora_host/base/run_clock.h"
#include "check_velmora_host/documents/decode_failure.h"

namespace velmora {

// The agent status of a certname: the status text, "disconnected" where the answer lists none,
// or why the answer gives none.
using AgentStatus = Result<std::string, DecodeFailure>;

// Where the index of one answer is written: a new, empty file open for reading and writing,
// and the identity of the cache file that holds the answer.
struct IndexOutput {
  int fd = -1;
  FileIdentity identity;
};

// The agent status that a decode writing an index found, and whether that index is whole.
struct IndexedStatus {
  AgentStatus status;
  // The index may be put in place; else (a write failed, memory ran out) it is to be dropped.
  bool indexComplete = false;
};

// The most memory that a decode of an answer of answerBytes holds beyond the answer itself, as
// far as the answer's size tells: the reader's index of the text and its buffer of decoded
// strings, which it makes as large as the answer allows at its start. What the index writer
// keeps of each certname (some 24 bytes; more where an answer lists certnames twice) comes on
// top of it.
std::size_t decodeMemoryOf(std::size_t answerBytes);

// A decode's memory beyond the process's own, as RegistryDecode charges it: fixed buffers, and
// so much for each record it takes (at most one for each certname, and more only where an
// answer lists certnames twice).
inline constexpr std::size_t kStreamedDecodeFixedBytes = std::size_t{4} << 20;
inline constexpr std::size_t kStreamedDecodeBytesPerRecord = 32;

// The registry's answer once more, for the few decodes that read it twice.
class AnswerCopy {
 public:
  virtual ~AnswerCopy() = default;
  // Hands the whole answer to take, in pieces in order; false where it could not all be read.
  [[nodiscard]] virtual bool readInPieces(absl::FunctionRef<void(std::string_view)> take) = 0;
  // The whole answer in one buffer for the exact reader; nothing where it cannot be had.
  virtual std::optional<PaddedBuffer> whole() = 0;
};

class RegistryStreamReader;
class RegistryIndexWriter;
struct AgentRecord;

// One decode of the registry's answer as it arrives, in pieces cut anywhere: validated as the
// exact reader validates it, each record taken as it ends, and the index, where one is written,
// fed on the way. Its memory is its fixed buffers and what it keeps of each certname, charged
// to a budget before it is taken; the answer itself it does not keep.
class RegistryDecode {
 public:
  // A decode for certname whose work ends at deadline, its memory charged to memory where one
  // is given; where indexFd is open (a new, empty file), it writes the index there.
  RegistryDecode(std::string_view certname, int indexFd, RunClock::time_point deadline,
                 MemoryBudget* memory = nullptr);
  ~RegistryDecode();
  RegistryDecode(const RegistryDecode&) = delete;
  RegistryDecode& operator=(const RegistryDecode&) = delete;

  // Whether the decode's fixed memory was granted: else it ends as out of memory.
  bool admitted() const { return !outOfMemory_; }

  // Reads the next piece of the answer.
  void read(std::string_view piece);

  // The agent status now that the whole answer was read, and whether the index was written
  // whole for the cache file with identity (none: the index is not to be used). The few answers
  // that are read twice are read from copy (none, or unreadable: as if memory ran out).
  IndexedStatus finish(AnswerCopy* copy, const std::optional<FileIdentity>& identity);

 private:
  // Takes one record that the reader found.
  void take(std::string_view certname, std::uint32_t group, const AgentRecord& record);
  // Reads the answer once more from copy, following every certname; false where it ends
  // otherwise than whole.
  bool readAgain(AnswerCopy& copy);
  // The agent status as the exact reader finds it in the whole answer.
  IndexedStatus readExactly(AnswerCopy* copy, const std::optional<FileIdentity>& identity);

  struct TakeRecord {
    RegistryDecode* decode;
    void operator()(std::string_view certname, std::uint32_t group,
                    const AgentRecord& record) const {
      decode->take(certname, group, record);
    }
  };

  std::string certname_;
  int indexFd_;
  RunClock::time_point deadline_;
  WorkBudget budget_;
  MemoryCharge charge_;
  std::size_t bytesPerRecord_ = kStreamedDecodeBytesPerRecord;
  std::size_t recordsCharged_ = 0;
  std::size_t records_ = 0;
  bool outOfMemory_ = false;
  bool readingAgain_ = false;  // for the index alone
  TakeRecord takeRecord_{this};
  std::unique_ptr<RegistryIndexWriter> index_;
  std::unique_ptr<RegistryStreamReader> reader_;
  struct Target;  // certname's records followed, with a copy of the status
  std::unique_ptr<Target> target_;
};

// The agent status of certname in the registry's answer, which is decoded and validated whole;
// a decode still going on at deadline stops with kNoTimeLeft.
AgentStatus resolveAgentStatus(const PaddedBuffer& answer, std::string_view certname,
                               RunClock::time_point deadline = RunClock::time_point::max());

// The agent status of certname in the registry's answer, writing into index the record that
// decides for every certname, and how the decode ended, for the lookups of later runs.
IndexedStatus resolveAgentStatus(const PaddedBuffer& answer, std::string_view certname,
                                 const IndexOutput& index,
                                 RunClock::time_point deadline = RunClock::time_point::max());

// What the index open at indexFd says of certname in the answer held by the cache file with
// identity, as resolveAgentStatus would give it, with a few reads. Nothing where the index is
// empty, damaged, of another format or of another file, or where certname holds a NUL byte
// (such keys are left out of an index).
std::optional<AgentStatus> lookUpAgentStatus(int indexFd, const FileIdentity& identity,
                                             std::string_view certname);

}  // namespace velmora
