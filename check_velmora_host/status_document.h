#pragma once

// Decoding an answer into a status document, and the two walks the probes make over one.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "check_velmora_host/result.h"
#include "simdjson.h"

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

// Decodes one JSON text that must be an object or null, in place where the text has the
// padding of padded_text.h. Failures carry the reader's description; an empty or all-blank
// text is "unexpected end of JSON input".
Result<StatusDocument> decodeStatusDocument(const std::string& text);

// The update timestamp text: the value of an entry of the document, which must be a string;
// nullopt when the document has no entries.
Result<std::optional<std::string>> updateTimestampText(const StatusDocument& document);

// The "status" of certname in the agent registry's document, or "disconnected".
Result<std::string> agentStatusOf(const StatusDocument& document, std::string_view certname);
