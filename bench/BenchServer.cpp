// The benchmark's reference servers on 127.0.0.1, port chosen by the system. First line on stdout:
// "listening on 127.0.0.1:PORT". Runs until killed.
//
//   raw      thread per connection: reads exactly 560 bytes, answers them back (the physical limit)
//   sealed   thread per connection: reads 560 bytes, writes a frame built once at start-up; the
//            first frame of a connection gets the connect acceptance. --reply read|hwid
//   modbus   the peer library's own TCP server, 64 holding registers, one client at a time
#include <modbus.h>

#include <string>
#include <thread>
#include <vector>

#include "bench/BenchNet.h"
#include "platform/Socket.h"
#include "tests/support/ServerSocket.h"
#include "transport/AES.h"
#include "transport/Frame.h"
#include "transport/NetProtocol.h"
#include "transport/Requests.h"

namespace {

using bench::Fail;
using zelnet::Frame;
using zelnet::FrameSize;

// A full read reply is 17 blocks; a one-digit key text keeps its sealed form within one frame.
constexpr std::string_view ReplyKey = "7";
constexpr std::string_view HardwareId = "{5A3C9E21-7B44-4F0D-9C1E-2B8F6D0A4E73}";

Frame SealedFrame(std::string_view plain) {
  Frame frame;
  zelnet::BuildFrame(zelnet::SealMessageWith(plain, ReplyKey), frame);
  return frame;
}

std::string ReadReplyText() {
  uint8_t bytes[128];
  for (int i = 0; i < 128; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  std::string reply = "#0;";
  zelnet::AppendHex(reply, bytes, sizeof bytes);
  return reply + ";$";
}

int Listen() {
  uint16_t port = 0;
  auto listener = zelnet::test::ListenTcp("127.0.0.1", 0, port);
  if (listener == zelnet::platform::InvalidSocket) Fail("cannot listen on 127.0.0.1");
  std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  return listener;
}

int AcceptBlocking(int listener) {
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      bench::SetNoDelay(fd);
      return fd;
    }
    if (errno != EINTR && errno != ECONNABORTED) Fail("accept failed");
  }
}

// Thread per connection; `answer` gives the reply to the n-th frame of a connection.
template <typename Answer>
void ServeThreads(Answer answer) {
  int listener = Listen();
  for (;;) {
    int fd = AcceptBlocking(listener);
    std::thread([fd, answer] {
      Frame in;
      for (long n = 0; bench::ReadExact(fd, in.data(), FrameSize); ++n)
        if (!bench::WriteAll(fd, answer(n, in).data(), FrameSize)) break;
      close(fd);
    }).detach();
  }
}

void ServeModbus() {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
  modbus_mapping_t* map = modbus_mapping_new(0, 0, 1024, 0);
  if (ctx == nullptr || map == nullptr) Fail("cannot set up the modbus server");
  for (int i = 0; i < 1024; ++i) map->tab_registers[i] = static_cast<uint16_t>(i * 257);
  int listener = modbus_tcp_listen(ctx, 1);
  if (listener < 0) Fail("modbus_tcp_listen failed");
  sockaddr_in at{};
  socklen_t length = sizeof at;
  getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length);
  std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(ntohs(at.sin_port)));
  std::fflush(stdout);
  std::vector<uint8_t> query(MODBUS_TCP_MAX_ADU_LENGTH);
  for (;;) {
    if (modbus_tcp_accept(ctx, &listener) < 0) Fail("modbus_tcp_accept failed");
    bench::SetNoDelay(modbus_get_socket(ctx));
    for (;;) {
      int rc = modbus_receive(ctx, query.data());
      if (rc > 0) {
        modbus_reply(ctx, query.data(), rc, map);
      } else if (rc < 0) {
        break;
      }
    }
    close(modbus_get_socket(ctx));
    modbus_set_socket(ctx, -1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Fail("usage: zelnet-bench-server raw|sealed|modbus [--reply read|hwid]");
  const std::string mode = argv[1];
  bench::Options options(argc, argv);
  if (mode == "raw") {
    ServeThreads([](long, const Frame& in) -> const Frame& { return in; });
  } else if (mode == "sealed") {
    const std::string reply = options.Text("--reply", "read");
    if (reply != "read" && reply != "hwid") Fail("--reply read|hwid");
    static const Frame accepted = SealedFrame(zelnet::ConnectAnswer);
    static const Frame answer =
        SealedFrame(reply == "read" ? ReadReplyText() : "#0;" + std::string(HardwareId) + ";$");
    ServeThreads([](long n, const Frame&) -> const Frame& { return n == 0 ? accepted : answer; });
  } else if (mode == "modbus") {
    ServeModbus();
  } else {
    Fail("unknown mode " + mode);
  }
}
