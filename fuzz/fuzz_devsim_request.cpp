// The emulator's handling of what hosts send, fed arbitrary bytes over a real connection: frame
// assembly, unsealing, the request handler and the reply. Some inputs are sealed request texts
// (one a line), so the fuzzer reaches the handler; the rest go out as raw bytes. Bad input may
// close its connection; a crash, a hang or a sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/Socket.h"
#include "tests/support/ServerSocket.h"
#include "tools/devsim/Device.h"
#include "tools/devsim/Server.h"
#include "transport/Frame.h"
#include "transport/NetProtocol.h"

namespace {

zelnet::devsim::Server& Emulator() {
  static zelnet::devsim::Device device(zelnet::devsim::DeviceConfig{});
  static auto server = [] {
    zelnet::devsim::ServerOptions options;
    auto s = std::make_unique<zelnet::devsim::Server>(device, options);
    s->Start();
    return s;
  }();
  return *server;
}

std::string SealedFrames(const uint8_t* data, std::size_t size) {
  std::string out;
  std::string line;
  auto flush = [&] {
    if (line.size() > zelnet::MaxPlainText) line.resize(zelnet::MaxPlainText);
    zelnet::Frame frame;
    zelnet::BuildFrame(zelnet::SealMessageWith(line, "5"), frame);
    out.append(frame.data(), frame.size());
    line.clear();
  };
  int frames = 0;
  for (std::size_t i = 0; i < size && frames < 16; ++i) {
    if (data[i] == '\n') {
      ++frames;
      flush();
    } else {
      line.push_back(static_cast<char>(data[i]));
    }
  }
  flush();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1 || size > 8192) return 0;
  const bool sealed = (data[0] & 1) != 0;
  const std::string bytes = sealed ? SealedFrames(data + 1, size - 1)
                                   : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  using namespace zelnet::platform;
  SocketHandle s = CreateTcpSocket();
  uint32_t address = 0;
  zelnet::test::ResolveIPv4("127.0.0.1", address);
  if (s == InvalidSocket || !StartConnect(s, address, Emulator().Port()) || !WaitConnected(s, 2000))
    std::abort();
  zelnet::test::SendOnce(s, bytes.data(), bytes.size(), 2000);
  zelnet::test::ShutdownSend(s);
  // Whatever comes back, until the emulator closes (it does at end of stream or on bad input).
  char sink[4096];
  for (int i = 0; i < 100; ++i) {
    long n = ReceiveSome(s, sink, sizeof sink, 100);
    if (n == ReceiveClosed || n == ReceiveError) break;
  }
  CloseSocket(s);
  return 0;
}
