// Load generator: --clients N connections, each on a thread of its own with a blocking socket,
// sending one request frame sealed once at start-up and reading the whole 560-byte answer before
// sending it again. Prints "rate EXCHANGES_PER_SECOND" over all connections.
//
//   --frame hwid   the hardware identifier request (default); no login needed
//   --frame read   a 128-byte read; the connections log in with --login first
//   --check        each connection first sends the connect request and checks one real answer
//                  to its frame (for the emulator; the echoing reference server has none)
//   --find NAMES   with --check, connection i first finds the i-th of these comma-separated
//                  device names (round the list), so the load spreads over several devices
//
// Nothing is unsealed while measuring: the generator's cost per exchange is one send and one
// receive, as for the thread-per-connection reference server, so that it is never the limit.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "bench/BenchNet.h"
#include "transport/Frame.h"
#include "transport/NetProtocol.h"
#include "transport/Requests.h"

namespace {

using bench::Fail;
using zelnet::Frame;
using zelnet::FrameSize;

enum Phase { Connecting, WarmUp, Measuring, Stop };
std::atomic<int> phase{Connecting};

Frame SealedRequest(std::string_view plain) {
  Frame frame;
  zelnet::BuildFrame(zelnet::SealMessage(plain), frame);
  return frame;
}

// One exchange; the unsealed reply.
std::string Exchange(int fd, const Frame& request) {
  Frame reply;
  if (!bench::WriteAll(fd, request.data(), FrameSize) ||
      !bench::ReadExact(fd, reply.data(), FrameSize))
    Fail("the server closed the connection during the handshake");
  return zelnet::UnsealMessage(zelnet::ReceivedText(reply));
}

void Check(int fd, const std::string& kind, const std::string& login, const std::string& device,
           const Frame& request) {
  if (zelnet::MessageField(Exchange(fd, SealedRequest(zelnet::ConnectRequest)), 0) !=
      zelnet::ConnectAccepted)
    Fail("connect request not accepted");
  if (!device.empty() &&
      zelnet::StrToInt(zelnet::MessageField(
          Exchange(fd, SealedRequest(zelnet::BuildMessage(zelnet::FindKind, device))), 0)) != 0)
    Fail("find " + device + " not answered 0");
  if (kind == "read" &&
      zelnet::StrToInt(zelnet::MessageField(
          Exchange(fd, SealedRequest(zelnet::BuildMessage(zelnet::LoginKind, login))), 0)) != 0)
    Fail("login not accepted");
  const std::string reply = Exchange(fd, request);
  if (zelnet::StrToInt(zelnet::MessageField(reply, 0)) != 0 ||
      (kind == "read" && zelnet::MessageField(reply, 1).size() != 256))
    Fail("request not answered as expected: " + reply);
}

// Its own cache line: the threads never write to a shared one while measuring.
struct alignas(64) Count {
  long exchanges = 0;
};

void Drive(int fd, const Frame& request, Count& count) {
  Frame reply;
  while (phase.load(std::memory_order_relaxed) == Connecting) std::this_thread::yield();
  long counted = 0;
  for (int now; (now = phase.load(std::memory_order_relaxed)) != Stop;) {
    if (!bench::WriteAll(fd, request.data(), FrameSize) ||
        !bench::ReadExact(fd, reply.data(), FrameSize))
      Fail("the server closed a connection");
    if (now == Measuring) ++counted;
  }
  count.exchanges = counted;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options options(argc, argv);
  const uint16_t port = options.Port();
  const long clients = std::max(1L, options.Integer("--clients", 1));
  const double seconds = options.Number("--seconds", 1.0);
  const std::string kind = options.Text("--frame", "hwid");
  const std::string login = options.Text("--login", "bench");
  bool check = false;
  for (int i = 1; i < argc; ++i) check = check || std::string_view(argv[i]) == "--check";
  std::vector<std::string> devices;
  for (std::string names = options.Text("--find"); !names.empty();) {
    const auto comma = names.find(',');
    devices.push_back(names.substr(0, comma));
    names = comma == std::string::npos ? std::string() : names.substr(comma + 1);
  }
  if (!devices.empty() && !check) Fail("--find needs --check");
  if (kind != "hwid" && kind != "read") Fail("--frame hwid|read");
  const Frame request = SealedRequest(
      kind == "read" ? zelnet::BuildMessage(zelnet::ReadKind, "0;128")
                     : zelnet::BuildMessage(zelnet::HardwareIdKind, zelnet::HardwareIdPayload));

  std::vector<int> fds;
  for (long i = 0; i < clients; ++i) {
    const int fd = bench::ConnectLoopback(port);
    if (fd < 0) Fail("cannot connect client " + std::to_string(i));
    if (check)
      Check(fd, kind, login,
            devices.empty() ? std::string() : devices[static_cast<std::size_t>(i) % devices.size()],
            request);
    fds.push_back(fd);
  }
  std::vector<Count> counts(fds.size());
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < fds.size(); ++i)
    workers.emplace_back([&, i] { Drive(fds[i], request, counts[i]); });
  phase = WarmUp;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  phase = Measuring;
  const auto start = bench::Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  phase = Stop;
  const double elapsed = bench::SecondsSince(start);
  for (auto& w : workers) w.join();
  for (int fd : fds) close(fd);
  long total = 0;
  for (const Count& c : counts) total += c.exchanges;
  std::printf("rate %.1f\n", static_cast<double>(total) / elapsed);
}
