#pragma once

// Decoding the update service's answer: one JSON object whose entry holds the update timestamp.

#include <optional>
#include <string>

#include "check_velmora_host/base/padded_buffer.h"
#include "check_velmora_host/base/result.h"
#include "check_velmora_host/documents/decode_failure.h"

namespace velmora {

// The update timestamp text of the answer in text: the value of one of its entries, which must
// be a string; nothing when the answer is null or an object without entries. Fails where the
// answer does not decode, or with the kind that the entry holds instead of a string.
Result<std::optional<std::string>, DecodeFailure> updateTimestampText(const PaddedBuffer& text);

}  // namespace velmora
