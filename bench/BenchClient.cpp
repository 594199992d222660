// One benchmark contender per run: warms up, then repeats its operation for --seconds and prints
// "rate OPS_PER_SECOND". The connect modes print "ms MEDIAN MAX" over --reps attempts.
//
//   raw                   560-byte ping-pong against `zelnet-bench-server raw`
//   modbus                64 holding registers (128 bytes) per request, the peer library
//   lib-read | lib-hwid   ZelNetRead of 128 bytes | ZelNetGetHardwareID through the exports
//   lib-dump              the whole 1024-byte memory, 8 reads of 128 bytes
//   lib-load              1024 bytes written in 8 pieces, read back in 8 and compared
//   lib-write             ZelNetWrite of 128 bytes at --address (default 0)
//   lib-read-latency      ZelNetRead of 128 bytes; prints "latency P50_MS P99_MS READS" instead
//   connect-refused       ZelNetConnect to a port bound without a listener
//   connect-unresolvable  ZelNetConnect to a name that cannot resolve
#include <modbus.h>

#include <algorithm>
#include <array>
#include <vector>

#include "ZelNetClient.h"
#include "bench/BenchNet.h"

namespace {

using bench::Clock;
using bench::Fail;

constexpr std::size_t FrameSize = 560;

// Warm-up, then the timed loop; `op` returns false on a failed operation.
template <typename Op>
void Rate(double seconds, Op op) {
  const auto warm = Clock::now();
  while (bench::SecondsSince(warm) < 0.1)
    if (!op()) Fail("operation failed during warm-up");
  long count = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    if (!op()) Fail("operation failed");
    ++count;
  } while ((elapsed = bench::SecondsSince(start)) < seconds);
  std::printf("rate %.1f\n", static_cast<double>(count) / elapsed);
}

void Raw(uint16_t port, double seconds) {
  int fd = bench::ConnectLoopback(port);
  if (fd < 0) Fail("cannot connect");
  std::array<char, FrameSize> out{}, in{};
  out.fill('A');
  Rate(seconds, [&] {
    return bench::WriteAll(fd, out.data(), out.size()) &&
           bench::ReadExact(fd, in.data(), in.size());
  });
  close(fd);
}

void Modbus(uint16_t port, double seconds) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  if (ctx == nullptr || modbus_connect(ctx) != 0) Fail("modbus connect failed");
  bench::SetNoDelay(modbus_get_socket(ctx));
  modbus_set_response_timeout(ctx, 5, 0);
  uint16_t registers[64];
  Rate(seconds, [&] { return modbus_read_registers(ctx, 0, 64, registers) == 64; });
  modbus_close(ctx);
  modbus_free(ctx);
}

void LibConnect(uint16_t port, const std::string& login) {
  if (ZelNetConnect("127.0.0.1", port) != 0) Fail("ZelNetConnect was not accepted");
  if (!login.empty() && ZelNetLogin(login.c_str()) != 0) Fail("ZelNetLogin was not accepted");
}

// Each read timed on its own, after the warm-up.
void ReadLatency(double seconds) {
  unsigned char buffer[ZELNET_MAX_PIECE];
  const auto warm = Clock::now();
  while (bench::SecondsSince(warm) < 0.1)
    if (ZelNetRead(0, ZELNET_MAX_PIECE, buffer) != 0) Fail("read failed during warm-up");
  std::vector<double> ms;
  const auto start = Clock::now();
  while (bench::SecondsSince(start) < seconds) {
    const auto before = Clock::now();
    if (ZelNetRead(0, ZELNET_MAX_PIECE, buffer) != 0) Fail("read failed");
    ms.push_back(1000.0 * bench::SecondsSince(before));
  }
  std::sort(ms.begin(), ms.end());
  std::printf("latency %.3f %.3f %zu\n", ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.size());
}

void Library(const std::string& mode, uint16_t port, const std::string& login, double seconds,
             int address) {
  LibConnect(port, login);
  unsigned char buffer[ZELNET_MEMORY_SIZE];
  char id[ZELNET_HWID_BUFFER];
  if (mode == "lib-read") {
    Rate(seconds, [&] { return ZelNetRead(0, ZELNET_MAX_PIECE, buffer) == 0; });
  } else if (mode == "lib-hwid") {
    Rate(seconds, [&] { return ZelNetGetHardwareID(id) == 0 && id[0] != '\0'; });
  } else if (mode == "lib-write") {
    unsigned char data[ZELNET_MAX_PIECE];
    unsigned seed = static_cast<unsigned>(address) + 1;
    Rate(seconds, [&] {
      for (auto& b : data)
        b = static_cast<unsigned char>((seed = seed * 1103515245u + 12345u) >> 24);
      return ZelNetWrite(address, ZELNET_MAX_PIECE, data) == 0;
    });
  } else if (mode == "lib-read-latency") {
    ReadLatency(seconds);
  } else if (mode == "lib-dump") {
    Rate(seconds, [&] {
      for (int at = 0; at < ZELNET_MEMORY_SIZE; at += ZELNET_MAX_PIECE)
        if (ZelNetRead(at, ZELNET_MAX_PIECE, buffer + at) != 0) return false;
      return true;
    });
  } else if (mode == "lib-load") {
    std::vector<unsigned char> image(ZELNET_MEMORY_SIZE);
    unsigned seed = 1;
    Rate(seconds, [&] {
      // A new image every time, so that the comparison proves this load arrived.
      for (auto& b : image)
        b = static_cast<unsigned char>((seed = seed * 1103515245u + 12345u) >> 24);
      for (int at = 0; at < ZELNET_MEMORY_SIZE; at += ZELNET_MAX_PIECE)
        if (ZelNetWrite(at, ZELNET_MAX_PIECE, image.data() + at) != 0) return false;
      for (int at = 0; at < ZELNET_MEMORY_SIZE; at += ZELNET_MAX_PIECE)
        if (ZelNetRead(at, ZELNET_MAX_PIECE, buffer + at) != 0) return false;
      return std::equal(image.begin(), image.end(), buffer);
    });
  } else {
    Fail("unknown mode " + mode);
  }
  ZelNetDisConnect();
}

void Connect(const std::string& mode, long reps) {
  // A port bound without a listener answers a connection attempt with a reset.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  if (holder < 0 || bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      getsockname(holder, reinterpret_cast<sockaddr*>(&at), &length) != 0)
    Fail("cannot reserve a port");
  const int port = ntohs(at.sin_port);
  const char* host = mode == "connect-refused" ? "127.0.0.1" : "no-such-host.invalid";
  std::vector<double> ms;
  for (long i = 0; i < reps; ++i) {
    const auto start = Clock::now();
    const int32_t result = ZelNetConnect(host, port);
    ms.push_back(1000.0 * bench::SecondsSince(start));
    if (result != 1) Fail("ZelNetConnect did not report a failed connection");
  }
  std::sort(ms.begin(), ms.end());
  std::printf("ms %.3f %.3f\n", ms[ms.size() / 2], ms.back());
  close(holder);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Fail("usage: zelnet-bench-client MODE --port PORT [--seconds S] [--login TEXT]");
  const std::string mode = argv[1];
  bench::Options options(argc, argv);
  const double seconds = options.Number("--seconds", 0.5);
  if (mode == "raw") {
    Raw(options.Port(), seconds);
  } else if (mode == "modbus") {
    Modbus(options.Port(), seconds);
  } else if (mode.rfind("lib-", 0) == 0) {
    Library(mode, options.Port(), options.Text("--login"), seconds,
            static_cast<int>(options.Integer("--address", 0)));
  } else if (mode == "connect-refused" || mode == "connect-unresolvable") {
    Connect(mode, options.Integer("--reps", 10));
  } else {
    Fail("unknown mode " + mode);
  }
}
