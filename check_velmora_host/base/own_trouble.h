#pragma once

// Failures of the process's own resources, as opposed to what a run met at the services or in
// the cache: a process that serves many runs gives such a run back to be run on its own rather
// than report its own trouble as the run's outcome.

#include <cerrno>
#include <cstdint>

namespace velmora {

enum class OwnTrouble : std::uint8_t {
  kNone,
  kMemory,       // an allocation or a memory budget refused
  kDescriptors,  // the process or the system ran out of descriptors
  kThreads,      // a thread could not be started
};

// The own trouble that errno value error tells of, if any.
inline OwnTrouble ownTroubleOf(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
      return OwnTrouble::kDescriptors;
    case ENOMEM:
    case ENOBUFS:
      return OwnTrouble::kMemory;
    default:
      return OwnTrouble::kNone;
  }
}

// The first of two troubles met, where there is one.
inline OwnTrouble firstOf(OwnTrouble first, OwnTrouble second) {
  return first != OwnTrouble::kNone ? first : second;
}

}  // namespace velmora
