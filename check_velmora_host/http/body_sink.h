#pragma once

// Where a fetch hands the body of an answer while it arrives, rather than gathering it whole.

#include <string_view>

namespace velmora {

class BodySink {
 public:
  virtual ~BodySink() = default;
  // Takes the next piece of the body (inflated, where it was gzip); pieces come in order, of any
  // size. False stops the transfer: the taker ran out of memory.
  [[nodiscard]] virtual bool take(std::string_view piece) = 0;
};

}  // namespace velmora
