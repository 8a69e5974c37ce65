#pragma once

// The agent registry's answer as the check reads it: the agent status of one certname, found by
// decoding the whole answer, or by one lookup in the index that a decode of the same answer
// wrote for the runs after it. An index holds, for every certname, the one record that decides
// its status (a status kept as far as a line can quote it), and names the exact cache file it
// was built from; it is trusted for no other, and any fault in it only means decoding the
// answer again. This unit knows no paths: its callers open
// and create the files and hand it their descriptors.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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
