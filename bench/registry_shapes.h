#pragma once

#include <span>
#include <string>

namespace velmora {

// A registry answer of one shape that costs a decode in its own way (many structural
// characters, many keys, a certname listed again, long texts), with the certname a run of the
// check looks up in it and the line that run prints.
struct RegistryShape {
  std::string name;         // also the stem of its file's name: shape-NAME.json
  std::string description;  // for a table's row
  std::string certname;
  // What a run for certname prints when the update service last heard of it a minute ago,
  // without the newline.
  std::string line;
  bool decodes = true;  // false: the answer is not JSON, and every decode of it fails
  std::string (*document)() = nullptr;
};

// Every shape, the ordinary one of 500,000 agents first; each answer is tens of MB or more.
std::span<const RegistryShape> registryShapes();

}  // namespace velmora
