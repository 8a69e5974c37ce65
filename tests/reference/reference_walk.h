#pragma once

// The check's earlier decoder and walks, kept as they were to tell what the decoder of today
// must answer: simdjson's DOM, which builds the whole tree, with nlohmann's exact reader for
// integers beyond 64 bits. Used by the differential tests and fuzz targets only.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "check_velmora_host/base/result.h"
#include "simdjson.h"

namespace velmora {

namespace reference {

// A decoded JSON object (or an empty one, for a JSON null), kept as the parser's tape.
class StatusDocument {
 public:
  // The top-level object; absent for a document that was JSON null.
  std::optional<simdjson::dom::object> root() const;

 private:
  friend Result<StatusDocument> decodeStatusDocument(const std::string& text);
  std::unique_ptr<simdjson::dom::parser> parser_;
  std::optional<simdjson::dom::object> root_;
};

// What the exact (and slower) reader makes of a text, nested at most 512 deep, building
// nothing.
struct TextCheck {
  enum Outcome { kValid, kTooDeep, kEndsEarly, kInvalid };
  Outcome outcome;
  std::string description;
};
TextCheck checkText(std::string_view text);

// Decodes one JSON text that must be an object or null.
Result<StatusDocument> decodeStatusDocument(const std::string& text);

// The update timestamp text: the value of the last entry, which must be a string; nullopt
// when the document has no entries.
Result<std::optional<std::string>> updateTimestampText(const StatusDocument& document);

// The "status" of certname in the agent registry's document, or "disconnected".
Result<std::string> agentStatusOf(const StatusDocument& document, std::string_view certname);

}  // namespace reference

}  // namespace velmora
