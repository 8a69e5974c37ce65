#pragma once

#include <cstddef>
#include <string>

namespace velmora {

// The certname of the agent at index in a generated registry document.
std::string generatedCertname(std::size_t index);

// A registry document listing agents certnames, each with a record of about 200 bytes, beside
// a few top-level numbers and nulls.
std::string generateRegistryDocument(std::size_t agents);

// A small update service answer for one certname.
std::string generateUpdateDocument();

}  // namespace velmora
