#pragma once

// Texts the JSON decoder can read where they lie. The decoder reads up to kDecodePadding bytes
// past a text's end, so a text with that much spare capacity is decoded without a copy. Large
// buffers are advised to take huge pages, since first touching fresh memory page by page costs
// more than decoding it.

#include <cstddef>
#include <string>

// Spare capacity beyond a text's size that lets the decoder read it in place.
inline constexpr std::size_t kDecodePadding = 64;

// Gives text capacity for size bytes and the padding, advised to take huge pages.
void reserveWithPadding(std::string& text, std::size_t size);

// True when text's spare capacity holds the padding.
bool hasDecodePadding(const std::string& text);

// Asks the kernel to back the whole pages inside [start, start + size) with huge pages when
// they are first touched; a hint only, ignored for small buffers or where it is refused.
void adviseHugePages(void* start, std::size_t size);
