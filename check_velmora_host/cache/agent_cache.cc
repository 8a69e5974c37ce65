/*
 * Compares modification times with a cut-off; a time later than now counts as fresh.
 */
#include "check_velmora_host/cache/agent_cache.h"

namespace velmora {

bool isFresh(absl::Time modified, absl::Time now, absl::Duration maxAge) {
  return modified > now - maxAge;
}

}  // namespace velmora
