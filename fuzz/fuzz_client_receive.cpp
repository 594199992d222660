// The client's whole receive path fed arbitrary bytes as the server's reply: the frame is
// assembled by Tclient from a real socket, unsealed, and read by the exports (status, hardware
// identifier, memory bytes). Outcomes are result codes; anything else is a finding.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "ZelNetClient.h"
#include "library/ActiveClient.h"
#include "tests/support/TclientProbe.h"
#include "transport/NetProtocol.h"

namespace {

// Reads the request frame, sends the reply bytes, then ends the stream (so a short reply costs no
// receive wait).
void Respond(int fd, const uint8_t* data, std::size_t size) {
  char request[560];
  std::size_t have = 0;
  while (have < sizeof request) {
    ssize_t n = read(fd, request + have, sizeof request - have);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) break;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  shutdown(fd, SHUT_WR);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  ++data;
  --size;
  // Some inputs are wrapped in a real sealed envelope, so the fuzzer reaches the exports' reading.
  std::string sealed;
  if (control & 0x80) {
    sealed = zelnet::SealMessageWith(std::string(reinterpret_cast<const char*>(data), size), "3");
    sealed.resize(560, '\0');
    data = reinterpret_cast<const uint8_t*>(sealed.data());
    size = sealed.size();
  }
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
  zelnet::DestroyActiveClient();
  zelnet::ActiveClient = new zelnet::ClassicClient(zelnet::Tclient::KeepAliveInterval);
  zelnet::TclientProbe::Adopt(zelnet::ActiveClient->Client(), fds[0]);
  std::thread server(Respond, fds[1], data, size);

  unsigned char bytes[129];
  char id[ZELNET_HWID_BUFFER + 1];
  const int32_t length = (control >> 2) & 0x1F;
  switch (control & 0x03) {
    case 0:
      ZelNetRead(0, length, bytes);
      break;
    case 1:
      ZelNetGetHardwareID(id);
      if (std::char_traits<char>::length(id) >= ZELNET_HWID_BUFFER) abort();
      break;
    case 2:
      ZelNetLogin("x");
      break;
    default:
      ZelNetWrite(0, length == 0 ? 1 : length, bytes);
      break;
  }
  server.join();
  close(fds[1]);
  zelnet::DestroyActiveClient();  // closes fds[0] if the client still holds it
  return 0;
}
