#pragma once

// Differential checks of the check's decoders and index against the reference decoder, shared
// by the unit tests and the fuzz targets. They call what the check calls, and nothing else of
// it; each tells the first difference found.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "check_velmora_host/base/padded_buffer.h"
#include "check_velmora_host/base/posix_io.h"
#include "check_velmora_host/documents/registry.h"

namespace velmora {

// How a comparison of one registry answer ended.
struct RegistryComparison {
  std::string difference;             // the first difference found, or empty
  std::size_t certnamesCompared = 0;  // the certnames found alike in every way before it
};

// Compares, for one registry answer and each of certnames, the reference walk with each way
// the check finds an agent status: the decode alone, the decode that writes the index, and a
// lookup in that index. All must decode the same texts and give the same status or failure.
// The answer is also decoded as it arrives, with and without its index, cut at each of cuts
// (offsets in ascending order): every failure included, that must say what the decode of the
// whole text says.
RegistryComparison compareRegistry(std::string_view text, std::span<const std::string> certnames,
                                   std::span<const std::size_t> cuts = {});

// The first difference between the decode of text whole and as it arrives cut at cuts (and,
// where alsoBytewise, a byte at a time), with and without the index, for certname; empty where
// there is none.
std::string streamedDifference(std::string_view text, const std::string& certname,
                               std::span<const std::size_t> cuts, bool alsoBytewise = true);

// Compares, for one update service answer, the reference decode and walk with the check's.
std::string updateDifference(std::string_view text);

// An index and the status that the decode writing it found.
struct WrittenIndex {
  FileDescriptor file;
  IndexedStatus resolved;
};

// The index of the registry's answer in text for a cache file with identity, written as a run
// writes it while it resolves certname, into a new anonymous file; nothing where no such file
// can be had.
std::optional<WrittenIndex> writeRegistryIndex(const PaddedBuffer& text, std::string_view certname,
                                               const FileIdentity& identity);

}  // namespace velmora
