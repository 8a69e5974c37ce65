#pragma once

// Waits on a non-blocking socket that end by a deadline, whatever the peer does.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// The milliseconds left until deadline for poll, rounded up (a wait that ends a little early
// would find nothing and wait again for 0 ms); 0 once it has passed.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline);

// Reads exactly size bytes from the socket fd into out before deadline; false on a timeout, an
// error or an early end.
bool readBefore(int fd, std::string& out, std::size_t size,
                std::chrono::steady_clock::time_point deadline);

// Sends all of data on the socket fd before deadline; false where the time ran out or the peer
// went away (which raises no signal).
bool sendBefore(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline);

}  // namespace velmora
