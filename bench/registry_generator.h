#pragma once

#include <cstddef>
#include <string>

namespace velmora {

// The certname of the agent at index in a generated registry document.
std::string generatedCertname(std::size_t index);

// The record of the agent at index in a generated registry document, about 200 bytes of JSON
// object; its status is "disconnected" for every tenth agent (index 3, 13, ...), else
// "connected".
std::string generatedRecord(std::size_t index);

// A registry document listing agents certnames, each with a record of about 200 bytes, beside
// a few top-level numbers and nulls.
std::string generateRegistryDocument(std::size_t agents);

// A small update service answer for one certname.
std::string generateUpdateDocument();

}  // namespace velmora
