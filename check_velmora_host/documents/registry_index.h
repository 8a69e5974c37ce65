#pragma once

// The index of the agent registry's answer that is kept beside the cache file: every record of
// every certname the walk can reach, so that a later run finds its certname's agent status with
// one lookup instead of decoding the whole answer. An index names the exact cache file it was
// built from and is trusted for no other; any fault in it only means decoding the file again.

#include <cdb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "check_velmora_host/base/posix_io.h"
#include "check_velmora_host/base/result.h"
#include "check_velmora_host/cache/file_replacement.h"
#include "check_velmora_host/documents/registry_document.h"

namespace velmora {

// Name of the index file, in the cache directory.
inline constexpr char kRegistryIndexFileName[] = "daemon.json.index";

// Builds an index in a new file and puts it in place of the index file once complete.
class RegistryIndexWriter {
 public:
  // Starts the index of the answer held by the cache file with identity in file, the new
  // index file; nothing where it cannot be written.
  static std::unique_ptr<RegistryIndexWriter> begin(FileReplacement file,
                                                    const FileIdentity& identity);
  ~RegistryIndexWriter();
  RegistryIndexWriter(const RegistryIndexWriter&) = delete;
  RegistryIndexWriter& operator=(const RegistryIndexWriter&) = delete;

  // Adds one record of certname, as the decoder found it.
  void add(std::string_view certname, const AgentRecord& record);

  // Completes the index with how the decode of the whole answer ended (a failure replaces every
  // record) and the top-level members whose records the walk never reaches, and puts it in
  // place of the index file. Failures leave the index file as it was.
  void commit(const Status& decoded, std::span<const std::uint32_t> overriddenGroups);

 private:
  RegistryIndexWriter(FileReplacement file, const FileIdentity& identity);
  bool startFile();

  FileReplacement file_;
  FileIdentity identity_;
  struct cdb_make maker_ {};
  std::string value_;       // the record being added, encoded
  bool failed_ = false;     // a write failed: the index is not put in place
  bool committed_ = false;  // the maker has ended
};

// What the index open as file says of certname in the answer held by the cache file with
// identity: its agent status or failure description, as agentStatusOf would give it. Nothing
// where the index is damaged, of another format or of another file.
std::optional<Result<std::string>> lookUpRegistryIndex(FileDescriptor file,
                                                       const FileIdentity& identity,
                                                       std::string_view certname);

}  // namespace velmora
