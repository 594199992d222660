// Sessions side by side with raw clients, and what open sessions cost in memory.
//
//   sessions --threads N   N threads, each with a session of its own, doing 128-byte
//                          ZelNetSessionRead against the server; prints "rate EXCHANGES_PER_SECOND"
//                          summed over the threads
//   raw --threads N        N threads, each with a blocking socket of its own, sending the same
//                          sealed read request frame and reading the 560-byte reply; "rate ..."
//   rss --sessions N       opens N sessions (and logs each in with --login when given) and prints
//                          "mb RESIDENT_MEGABYTES_ABOVE_THE_EMPTY_PROCESS"
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ZelNetClient.h"
#include "bench/BenchNet.h"
#include "transport/Frame.h"
#include "transport/NetProtocol.h"
#include "transport/Requests.h"

namespace {

using bench::Clock;
using bench::Fail;
using zelnet::FrameSize;

enum Phase { WarmUp, Measuring, Stop };

// N workers, each looping on its own `op`, counted only inside the timed window.
template <typename Make>
void Rate(long threads, double seconds, Make make) {
  std::atomic<int> phase{WarmUp};
  std::atomic<bool> failed{false};
  std::vector<long> counts(static_cast<std::size_t>(threads), 0);
  std::vector<std::thread> workers;
  for (long t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto op = make();
      long n = 0;
      for (int p; (p = phase.load(std::memory_order_relaxed)) != Stop;) {
        if (!op()) {
          failed = true;
          return;
        }
        if (p == Measuring) ++n;
      }
      counts[static_cast<std::size_t>(t)] = n;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  phase = Measuring;
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  phase = Stop;
  const double elapsed = bench::SecondsSince(start);
  for (auto& w : workers) w.join();
  if (failed) Fail("an exchange failed");
  long total = 0;
  for (long c : counts) total += c;
  std::printf("rate %.1f\n", static_cast<double>(total) / elapsed);
}

// A session that closes itself; one per worker.
struct Session {
  ZelNetSession* s = nullptr;
  ~Session() { ZelNetSessionClose(s); }
};

void Sessions(uint16_t port, long threads, double seconds) {
  Rate(threads, seconds, [port] {
    auto session = std::make_shared<Session>();
    if (ZelNetSessionOpen("127.0.0.1", port, &session->s) != ZELNET_OK) Fail("open failed");
    return [session]() {
      unsigned char data[ZELNET_MAX_PIECE];
      return ZelNetSessionRead(session->s, 0, ZELNET_MAX_PIECE, data) == ZELNET_OK;
    };
  });
}

void Raw(uint16_t port, long threads, double seconds) {
  zelnet::Frame request;
  zelnet::BuildFrame(zelnet::SealMessage(zelnet::BuildMessage(zelnet::ReadKind, "0;128")), request);
  Rate(threads, seconds, [port, request] {
    const int fd = bench::ConnectLoopback(port);
    if (fd < 0) Fail("cannot connect");
    auto closer = std::shared_ptr<void>(nullptr, [fd](void*) { close(fd); });
    return [fd, request, closer]() {
      std::array<char, FrameSize> in;
      return bench::WriteAll(fd, request.data(), FrameSize) &&
             bench::ReadExact(fd, in.data(), FrameSize);
    };
  });
}

double ResidentMegabytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

void Resident(uint16_t port, long sessions, const std::string& login) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  const double empty = ResidentMegabytes();
  std::vector<ZelNetSession*> open(static_cast<std::size_t>(sessions), nullptr);
  for (auto& s : open) {
    if (ZelNetSessionOpen("127.0.0.1", port, &s) != ZELNET_OK) Fail("open failed");
    // A read each, so that every session's cipher state is in use, not merely allocated.
    if (!login.empty() && ZelNetSessionLogin(s, login.c_str()) != ZELNET_OK) Fail("login failed");
    unsigned char data[ZELNET_MAX_PIECE];
    if (ZelNetSessionRead(s, 0, ZELNET_MAX_PIECE, data) != ZELNET_OK) Fail("read failed");
  }
  std::printf("mb %.2f\n", ResidentMegabytes() - empty);
  for (auto* s : open) ZelNetSessionClose(s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Fail("usage: zelnet-bench-sessions sessions|raw|rss --port PORT ...");
  const std::string mode = argv[1];
  bench::Options options(argc, argv);
  const uint16_t port = options.Port();
  const long threads = std::max(1L, options.Integer("--threads", 1));
  const double seconds = options.Number("--seconds", 1.0);
  if (mode == "sessions") {
    Sessions(port, threads, seconds);
  } else if (mode == "raw") {
    Raw(port, threads, seconds);
  } else if (mode == "rss") {
    Resident(port, std::max(1L, options.Integer("--sessions", 1000)), options.Text("--login"));
  } else {
    Fail("unknown mode " + mode);
  }
}
