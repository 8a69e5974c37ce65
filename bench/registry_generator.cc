/*
 * Builds synthetic registry JSON that is byte for byte the same for the same agent count. Certname
 * and record both derive from the agent's index alone, and the document joins them for indices 0
 * up to the count. A caller can therefore name an agent of a document without searching it.
 */
#include "registry_generator.h"

#include <cstdio>

namespace velmora {

std::string generatedCertname(std::size_t index) {
  char name[64];
  std::snprintf(name, sizeof name, "node-%07zu.dc%zu.velmora.example", index, index % 7);
  return name;
}

std::string generatedRecord(std::size_t i) {
  char record[512];
  // Deterministic but varied values, so that no two records are the same text.
  const int length = std::snprintf(
      record, sizeof record,
      "{\"status\":\"%s\",\"last_seen\":\"2024-05-01 %02zu:%02zu:%02zu.%03zu\","
      "\"version\":\"7.%zu.%zu\",\"environment\":\"%s\",\"address\":\"10.%zu.%zu.%zu\","
      "\"uptime\":%zu,\"load\":%zu.%02zu,\"tags\":[\"rack-%zu\",\"team-%zu\"]}",
      i % 10 == 3 ? "disconnected" : "connected", i % 24, i % 60, (i / 7) % 60, i % 1000, i % 9,
      i % 31, i % 5 == 0 ? "staging" : "production", (i >> 16) & 255, (i >> 8) & 255, i & 255,
      1000 + i * 37 % 9000000, i % 16, i % 100, i % 40, i % 12);
  // snprintf returns the untruncated length, so a longer format must still fit the array, or this
  // copy reads past it.
  return std::string(record, static_cast<std::size_t>(length));
}

std::string generateRegistryDocument(std::size_t agents) {
  std::string text;
  text.reserve(agents * 210 + 256);
  text += "{\"generated\":1714560000,\"expires\":null,\"clients\":{";
  for (std::size_t i = 0; i < agents; ++i) {
    if (i != 0) {
      text += ',';
    }
    text += '"';
    text += generatedCertname(i);
    text += "\":";
    text += generatedRecord(i);
  }
  text += "},\"count\":";
  text += std::to_string(agents);
  text += ",\"pending\":null}\n";
  return text;
}

std::string generateUpdateDocument() {
  // The certname equals generatedCertname(42), as 42 % 7 is 0.
  return "{\"node-0000042.dc0.velmora.example\":\"2024-05-01 12:34:56.789\"}\n";
}

}  // namespace velmora
