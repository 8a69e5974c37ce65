// Reads a registry document from a file as the check reads its cache file when no index names
// it, decodes it and prints the status of the given agent: one such run's in-process work.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "absl/time/time.h"
#include "check_velmora_host/cache/agent_cache.h"
#include "check_velmora_host/documents/registry.h"
#include "check_velmora_host/run/wording.h"

using namespace velmora;  // NOLINT(google-build-using-namespace)

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE CERTNAME\n", argv[0]);
    return 2;
  }
  Result<FreshCacheFile> cached =
      getCached(argv[1], absl::InfiniteDuration(), ConsultLogging::kEveryLine);
  Result<PaddedBuffer> content =
      cached.ok() ? readCacheFile(cached.value(), argv[1]) : Result<PaddedBuffer>(cached.error());
  if (!content.ok()) {
    std::printf("%s\n", content.error().description.c_str());
    return 1;
  }
  AgentStatus status = resolveAgentStatus(content.value(), argv[2]);
  std::printf("%s\n", status.ok() ? status.value().c_str() : describe(status.error()).c_str());
  return 0;
}
