// The exit status of every UNKNOWN line, as the build was configured. Alone in its file: a
// program that links its own definition leaves this one out of the link.
#include "build_settings.h"
#include "check_velmora_host/run/verdict.h"

namespace velmora {

const int kExitUnknown = kUnknownExitStatus;

}  // namespace velmora
