// The check as a packager who chose UNKNOWN_EXIT_STATUS=3 builds it: this definition takes the
// place of the configured one, and everything else is the same libraries.
#include "check_velmora_host/run/verdict.h"

namespace velmora {

const int kExitUnknown = 3;

}  // namespace velmora
