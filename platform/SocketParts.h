// Between the half of the socket layer that is the same everywhere (platform/Socket.cpp) and each
// platform's own half.
#pragma once

#include <string>
#include <vector>

#include "platform/Socket.h"

struct sockaddr;

namespace zelnet::platform {

// Adds the IPv4 or IPv6 address at `at` unless it is there already; other families are passed
// over.
void AddAddress(const sockaddr* at, std::vector<IpAddress>& addresses);

// The platform's look-up of a name (never a literal address), bounded by timeoutMs where the
// platform can abandon it.
SocketFailure LookUpName(const std::string& host, int timeoutMs, std::vector<IpAddress>& addresses);

}  // namespace zelnet::platform
