/*
 * Reserves storage ahead of an append that would outgrow it.
 */
#include "check_velmora_host/bounded_append.h"

#include <algorithm>

void appendWithinBound(std::string& text, std::string_view data, std::size_t bound) {
  const std::size_t needed = text.size() + data.size();
  if (needed > text.capacity()) {
    std::size_t grown = text.capacity() * 2;
    // With bound 1000, capacity 300 doubles to 600, above 500, so 1000 is taken.
    if (grown > bound / 2) {
      grown = bound;
    }
    text.reserve(std::max(needed, grown));
  }
  text.append(data);
}
