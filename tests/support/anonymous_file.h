#pragma once

// Scratch files that leave nothing behind: files in memory that no path names, gone with their
// last descriptor, for the indexes that tests, fuzz targets and benchmarks write and read.

#include <sys/mman.h>

#include "check_velmora_host/base/posix_io.h"

namespace velmora {

// A new, empty file open for reading and writing; an invalid descriptor where none can be had.
inline FileDescriptor anonymousFile() {
  return FileDescriptor(::memfd_create("velmora_scratch", MFD_CLOEXEC));
}

}  // namespace velmora
