#pragma once

// Differential checks of today's decoder and index against the reference walk, shared by the
// unit tests and the fuzz targets. Each returns a description of the first difference found,
// or an empty text.

#include <span>
#include <string>
#include <string_view>

// Compares, for one registry answer and each of certnames, the reference walk with the
// decoder's own answer and with the answer of an index built from the text at indexPath (a
// scratch file). Both must decode the same texts, and give the same status or failure.
std::string registryDifference(std::string_view text, std::span<const std::string> certnames,
                               const std::string& indexPath);

// Compares, for one update service answer, the reference decode and walk with today's.
std::string updateDifference(std::string_view text);
