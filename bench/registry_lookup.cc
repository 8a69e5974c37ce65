// Reads a registry document from a file as the check reads its cache file when no index names
// it, decodes it and prints the status of the given agent: one such run's in-process work.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "check_velmora_host/cache/real_cache_directory.h"
#include "check_velmora_host/documents/registry.h"
#include "check_velmora_host/run/wording.h"

using namespace velmora;  // NOLINT(google-build-using-namespace)

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE CERTNAME\n", argv[0]);
    return 2;
  }
  // The file is opened as a consult opens a fresh cache file, and read as the cache reads it.
  const std::string file = argv[1];
  const std::size_t slash = file.rfind('/');
  Result<RealCacheDirectory, FileFailure> directory =
      RealCacheDirectory::open(slash == std::string::npos ? "." : file.substr(0, slash + 1), "");
  FreshCacheFile cached{FileDescriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC)), {}};
  struct stat info {};
  if (!directory.ok() || !cached.file.valid() || ::fstat(cached.file.get(), &info) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  cached.identity = identityOf(info);
  Result<PaddedBuffer, FileFailure> content = directory.value().readCacheFile(cached);
  if (!content.ok()) {
    std::printf("%s\n", describe(content.error()).c_str());
    return 1;
  }
  AgentStatus status = resolveAgentStatus(content.value(), argv[2]);
  std::printf("%s\n", status.ok() ? status.value().c_str() : describe(status.error()).c_str());
  return 0;
}
