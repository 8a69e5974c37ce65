#pragma once

// The helper's listening socket: the one systemd passes, or one it makes at a path of its own.

#include <sys/types.h>
#include <sys/un.h>

#include <optional>
#include <string>

#include "check_velmora_host/base/posix_io.h"
#include "check_velmora_host/base/result.h"
#include "check_velmora_host/served/helper_faults.h"

namespace velmora {

// The directory that holds path, opened one component at a time without following a link, so
// that the socket is looked at in the very directory that was checked; where rootsAlone, every
// directory from "/" down must be root's and writable by nobody else. name receives the last
// component, address the socket address of name in that directory.
Result<FileDescriptor, SocketFault> openSocketDirectory(const std::string& path, bool rootsAlone,
                                                        std::string& name, sockaddr_un& address);

// The socket systemd passed (socket activation), or why there is none to take.
Result<FileDescriptor, SocketFault> socketFromSystemd();

// A socket listening at path, mode 0660, owned by the helper's user, or, where rootsGroup is
// given (a helper started as root), by root and that group, in a directory that root alone may
// write to, so that no other user can put a socket of theirs in its place. A socket left there
// by a helper that ended is replaced; one that a helper still answers on is not, nor anything
// that is not a socket.
Result<FileDescriptor, SocketFault> listenAt(const std::string& path,
                                             std::optional<gid_t> rootsGroup = std::nullopt);

}  // namespace velmora
