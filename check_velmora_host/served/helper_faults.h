#pragma once

// What keeps the helper from starting or from taking a request, as kinds with their details:
// its modules say what happened, helper_wording words it.

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora {

// Why the helper's command line was refused.
struct OptionFault {
  enum class Kind : std::uint8_t {
    kUnknown,      // option is none of the helper's
    kNeedsValue,   // option is the last argument and takes a value
    kNotAbsolute,  // value of --listen is no absolute path
    kOutOfRange,   // value of option is no number from low to high
  };
  Kind kind = Kind::kUnknown;
  std::string option;
  std::string value;
  long low = 0;
  long high = 0;

  bool operator==(const OptionFault&) const = default;
};

// Why the helper has no socket to listen on.
struct SocketFault {
  enum class Kind : std::uint8_t {
    kPathTooLong,             // path does not fit a socket address
    kDirectoryUnseen,         // path (the directory) could not be looked at: error
    kDirectoryNotRootsAlone,  // path (the directory) is not root's alone, as a root start needs
    kNotASocket,              // something else stands at path
    kAlreadyServed,           // a helper listens at path
    kOldNotRemoved,           // the old socket at path could not be removed: error
    kNoSocket,                // no socket could be made: error
    kNotBound,                // path could not be bound: error
    kNotListening,            // the socket at path could not listen: error
    kNotGiven,                // the socket at path could not be given to its group: error
    kSystemdUnread,           // systemd's sockets could not be taken: error
    kSystemdCount,            // systemd passed count sockets, not one
    kSystemdNotAStream,       // systemd's socket is no listening Unix stream socket
  };
  Kind kind = Kind::kNoSocket;
  std::string path;
  int error = 0;
  int count = 0;

  bool operator==(const SocketFault&) const = default;
};

// Why a helper started as root could not become the check user for good.
struct UserSwitchFault {
  enum class Kind : std::uint8_t {
    kGroups,         // initgroups failed: error
    kGroup,          // setresgid failed: error
    kUser,           // setresuid failed: error
    kIdsKept,        // the process's ids are not the user's after the change
    kRootAgain,      // the process could become root again
    kBoundingSet,    // a capability could not be dropped from the bounding set: error
    kAmbientSet,     // the ambient capabilities could not be cleared: error
    kNewPrivileges,  // the process could not give up gaining privileges by exec: error
    kDescriptors,    // inherited descriptors could not be closed: error
  };
  Kind kind = Kind::kGroups;
  int error = 0;

  bool operator==(const UserSwitchFault&) const = default;
};

// Why bytes a client sent are no request the helper reads.
struct RequestFault {
  enum class Kind : std::uint8_t {
    kNotARequest,     // the header is no request's
    kTooLong,         // the request announces number bytes, over the limit
    kMalformed,       // the body does not read as a request
    kArgumentCount,   // the body holds number arguments, none or too many
    kBytesAfterward,  // bytes follow the arguments
  };
  Kind kind = Kind::kMalformed;
  std::size_t number = 0;

  bool operator==(const RequestFault&) const = default;
};

// Why `--status` got no counters from a helper.
struct StatusQueryFault {
  enum class Kind : std::uint8_t {
    kPathTooLong,  // the socket's path does not fit a socket address
    kNoSocket,     // no socket could be made: error
    kNoHelper,     // the connection failed: error
    kNotTaken,     // the helper did not take the request
    kSilent,       // no answer within seconds
    kNotAHelper,   // what answered sent no counters of this version
    kUntrusted,    // the socket is not where, or not whose, a helper started as root makes it
  };
  Kind kind = Kind::kNoHelper;
  int error = 0;
  long seconds = 0;

  bool operator==(const StatusQueryFault&) const = default;
};

}  // namespace velmora
