#pragma once

// Growing a fetched body in memory without ever holding twice its bound.

#include <cstddef>
#include <string>
#include <string_view>

// Appends data to text, which the caller keeps within bound bytes. The storage grows by
// doubling, but past a quarter of bound it goes straight to bound, so that neither the
// storage nor a copy made while growing it reaches twice the bound.
void appendWithinBound(std::string& text, std::string_view data, std::size_t bound);
