// Writes shape-NAME.json for each registry shape named (every one where none is), into the
// directory given first, and shapes.tsv there: one line a shape written, its name, the
// certname looked up, whether the answer decodes, the line a run prints and its description,
// separated by tabs.
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "registry_shapes.h"

using namespace velmora;  // NOLINT(google-build-using-namespace)

namespace {

bool named(const RegistryShape& shape, int argc, char** argv) {
  if (argc == 2) {
    return true;
  }
  for (int i = 2; i < argc; ++i) {
    if (shape.name == argv[i]) {
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY [SHAPE...]\n", argv[0]);
    return 2;
  }
  const std::string directory = argv[1];
  for (int i = 2; i < argc; ++i) {
    bool known = false;
    for (const RegistryShape& shape : registryShapes()) {
      known = known || shape.name == argv[i];
    }
    if (!known) {
      std::fprintf(stderr, "no shape %s\n", argv[i]);
      return 2;
    }
  }
  std::ofstream list(directory + "/shapes.tsv", std::ios::binary);
  for (const RegistryShape& shape : registryShapes()) {
    if (!named(shape, argc, argv)) {
      continue;
    }
    const std::string path = directory + "/shape-" + shape.name + ".json";
    std::ofstream file(path, std::ios::binary);
    file << shape.document();
    if (!file.flush()) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    list << shape.name << '\t' << shape.certname << '\t' << (shape.decodes ? "yes" : "no") << '\t'
         << shape.line << '\t' << shape.description << '\n';
  }
  if (!list.flush()) {
    std::fprintf(stderr, "cannot write %s/shapes.tsv\n", directory.c_str());
    return 1;
  }
  return 0;
}
