// Writes registry-N.json for each agent count N given, into the directory given first.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "registry_generator.h"

using namespace velmora;  // NOLINT(google-build-using-namespace)

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DIRECTORY AGENTS...\n", argv[0]);
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    const std::size_t agents = std::strtoull(argv[i], nullptr, 10);
    // The name takes the argument as typed, not the parsed number: 0100 gives registry-0100.json
    // with 100 agents.
    const std::string path = std::string(argv[1]) + "/registry-" + argv[i] + ".json";
    std::ofstream file(path, std::ios::binary);
    file << generateRegistryDocument(agents);
    // Flushing first brings out errors of buffered writes; a file that could not be opened fails
    // here too.
    if (!file.flush()) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
