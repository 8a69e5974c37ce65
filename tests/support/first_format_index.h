#pragma once

// Registry indexes as the check's first index format wrote them, to show that a check of today
// passes over them: the identity of the cache file without its change time, and failures and
// statuses as text.

#include <cdb.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "check_velmora_host/base/posix_io.h"

namespace velmora {

// Writes into the empty file open at fd an index in the first format, for the cache file with
// identity, of an answer that decoded and lists certname with status in its first object.
// False where it cannot be written.
inline bool writeFirstFormatIndex(int fd, const FileIdentity& identity, std::string_view certname,
                                  std::string_view status) {
  const auto littleEndian = [](std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
  };
  std::string record;
  littleEndian(record, 0, 4);  // group
  littleEndian(record, 0, 4);  // member
  record.push_back('s');
  record.append(status);
  std::string about = "check_velmora_host registry index 1\n";
  for (const std::uint64_t part : {identity.device, identity.inode, identity.size,
                                   static_cast<std::uint64_t>(identity.modifiedSeconds),
                                   static_cast<std::uint64_t>(identity.modifiedNanoseconds)}) {
    littleEndian(about, part, 8);
  }
  about.push_back('d');
  const std::string_view aboutKey("\0about", 6);
  struct cdb_make maker {};
  if (cdb_make_start(&maker, fd) != 0) {
    return false;
  }
  const bool added = cdb_make_add(&maker, certname.data(), static_cast<unsigned>(certname.size()),
                                  record.data(), static_cast<unsigned>(record.size())) == 0 &&
                     cdb_make_add(&maker, aboutKey.data(), static_cast<unsigned>(aboutKey.size()),
                                  about.data(), static_cast<unsigned>(about.size())) == 0;
  return cdb_make_finish(&maker) == 0 && added;
}

}  // namespace velmora
