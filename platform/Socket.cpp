// The half of the socket layer that is the same on every platform: addresses and their texts.
#include "platform/Socket.h"

#include <cstring>

#include "platform/SocketParts.h"

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace zelnet::platform {
namespace {

// Literal texts, without a look-up: dotted IPv4 as inet_addr reads it, IPv6 bare or in brackets.
bool ParseLiteral(const std::string& host, IpAddress& address) {
  const auto dotted = inet_addr(host.c_str());
  if (dotted != INADDR_NONE) {
    address = IpAddress::V4(static_cast<uint32_t>(dotted));
    return true;
  }
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  in6_addr six;
  if (inet_pton(AF_INET6, bare.c_str(), &six) != 1) return false;
  address.family = IpAddress::Family::V6;
  std::memcpy(address.bytes, &six, sizeof six);
  return true;
}

}  // namespace

IpAddress IpAddress::V4(uint32_t networkOrder) {
  IpAddress address;
  std::memcpy(address.bytes, &networkOrder, 4);
  return address;
}

bool IpAddress::Unspecified() const {
  // IPv6 spells 0.0.0.0 as :: (and ::0.0.0.0) and, mapped, as ::ffff:0.0.0.0: each reaches the
  // local host as 0.0.0.0 does.
  static constexpr uint8_t zero[16] = {};
  static constexpr uint8_t mappedZero[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (family == Family::V4) return std::memcmp(bytes, zero, 4) == 0;
  return std::memcmp(bytes, zero, 16) == 0 || std::memcmp(bytes, mappedZero, 16) == 0;
}

std::string AddressText(const IpAddress& address, uint16_t port) {
  char text[INET6_ADDRSTRLEN] = "?";
  const bool four = address.family == IpAddress::Family::V4;
  // An IPv4 address mapped into IPv6 shows its dotted form on every platform (Winsock's own text
  // would be "::ffff:0:0").
  static constexpr uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const bool mapped = !four && std::memcmp(address.bytes, mappedPrefix, sizeof mappedPrefix) == 0;
  if (mapped) {
    inet_ntop(AF_INET, address.bytes + 12, text, sizeof text);
    return "[::ffff:" + std::string(text) + "]:" + std::to_string(port);
  }
  inet_ntop(four ? AF_INET : AF_INET6, address.bytes, text, sizeof text);
  return (four ? std::string(text) : "[" + std::string(text) + "]") + ":" + std::to_string(port);
}

void AddAddress(const sockaddr* at, std::vector<IpAddress>& addresses) {
  IpAddress address;
  if (at->sa_family == AF_INET) {
    address = IpAddress::V4(
        static_cast<uint32_t>(reinterpret_cast<const sockaddr_in*>(at)->sin_addr.s_addr));
  } else if (at->sa_family == AF_INET6) {
    address.family = IpAddress::Family::V6;
    std::memcpy(address.bytes, &reinterpret_cast<const sockaddr_in6*>(at)->sin6_addr, 16);
  } else {
    return;
  }
  for (const IpAddress& old : addresses)
    if (old.family == address.family && std::memcmp(old.bytes, address.bytes, 16) == 0) return;
  addresses.push_back(address);
}

SocketFailure LookUp(const std::string& host, int timeoutMs, std::vector<IpAddress>& addresses) {
  IpAddress literal;
  if (ParseLiteral(host, literal)) {
    addresses.push_back(literal);
    return SocketFailure::None;
  }
  if (host.empty()) return SocketFailure::NoAddress;
  return LookUpName(host, timeoutMs, addresses);
}

bool StartConnect(SocketHandle s, uint32_t address, uint16_t port) {
  return StartConnect(s, IpAddress::V4(address), port);
}

}  // namespace zelnet::platform
