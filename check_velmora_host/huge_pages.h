#pragma once

#include <cstddef>

// Asks the kernel to back the whole pages inside [start, start + size) with huge pages when
// they are first touched; a hint only, ignored for small buffers or where it is refused.
void adviseHugePages(void* start, std::size_t size);
