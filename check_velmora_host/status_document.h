#pragma once

#include <cstddef>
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

// Spare capacity beyond a text's size that lets decodeStatusDocument read the text in place
// instead of copying it: reserve size + kDecodePadding for a text that is to be decoded.
inline constexpr std::size_t kDecodePadding = simdjson::SIMDJSON_PADDING;

// Decodes one JSON text that must be an object or null. Failures carry the reader's
// description; an empty or all-blank text is "unexpected end of JSON input".
Result<StatusDocument> decodeStatusDocument(const std::string& text);

// The update timestamp text: the value of an entry of the document, which must be a string;
// nullopt when the document has no entries.
Result<std::optional<std::string>> updateTimestampText(const StatusDocument& document);

// The "status" of certname in the agent registry's document, or "disconnected".
Result<std::string> agentStatusOf(const StatusDocument& document, std::string_view certname);
