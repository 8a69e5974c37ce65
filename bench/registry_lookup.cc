// Reads a registry document from a file as the check reads its cache file, decodes it and
// prints the status of the last agent in it: one run's worth of the in-process work.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "absl/time/time.h"
#include "check_velmora_host/agent_cache.h"
#include "check_velmora_host/status_document.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE CERTNAME\n", argv[0]);
    return 2;
  }
  Result<std::string> content = getCached(argv[1], absl::InfiniteDuration());
  if (!content.ok()) {
    std::printf("%s\n", content.error().description.c_str());
    return 1;
  }
  Result<StatusDocument> document = decodeStatusDocument(content.value());
  if (!document.ok()) {
    std::printf("%s\n", document.error().description.c_str());
    return 1;
  }
  Result<std::string> status = agentStatusOf(document.value(), argv[2]);
  std::printf("%s\n", status.ok() ? status.value().c_str() : status.error().description.c_str());
  return 0;
}
