// The callgrind driver: connects to `zelnet-bench-server sealed --reply read` (or, with --login,
// to the emulator) and makes --reads N reads of 128 bytes. Two runs with different N cancel the
// start-up cost in their difference.
#include "ZelNetClient.h"
#include "bench/BenchNet.h"

int main(int argc, char** argv) {
  bench::Options options(argc, argv);
  const uint16_t port = options.Port();
  const long reads = options.Integer("--reads", 1000);
  const std::string login = options.Text("--login");
  if (ZelNetConnect("127.0.0.1", port) != 0) bench::Fail("ZelNetConnect was not accepted");
  if (!login.empty() && ZelNetLogin(login.c_str()) != 0) bench::Fail("ZelNetLogin failed");
  unsigned char buffer[ZELNET_MAX_PIECE];
  for (long i = 0; i < reads; ++i)
    if (ZelNetRead(0, ZELNET_MAX_PIECE, buffer) != 0) bench::Fail("ZelNetRead failed");
  ZelNetDisConnect();
  return 0;
}
