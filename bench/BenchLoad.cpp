// Load generator: --clients N connections, each sending one sealed 128-byte read request frame
// and waiting for the whole 560-byte answer before sending the next. The connections are spread
// over --threads event loops. Prints "rate EXCHANGES_PER_SECOND" over all connections.
//
//   --frame read   the connections first send the connect and login requests and check one real
//                  read reply (for the emulator)
//   --frame raw    the same request frame, no handshake (for the echoing reference server)
#include <fcntl.h>
#include <sys/epoll.h>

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

enum Phase { WarmUp, Measuring, Stop };
std::atomic<int> phase{WarmUp};

Frame SealedRequest(std::string_view plain) {
  Frame frame;
  zelnet::BuildFrame(zelnet::SealMessage(plain), frame);
  return frame;
}

// One exchange on a blocking socket; the unsealed reply.
std::string Exchange(int fd, const Frame& request) {
  Frame reply;
  if (!bench::WriteAll(fd, request.data(), FrameSize) ||
      !bench::ReadExact(fd, reply.data(), FrameSize))
    Fail("the server closed the connection during the handshake");
  return zelnet::UnsealMessage(zelnet::ReceivedText(reply));
}

void Handshake(int fd, const std::string& login, const Frame& read) {
  if (zelnet::MessageField(Exchange(fd, SealedRequest(zelnet::ConnectRequest)), 0) !=
      zelnet::ConnectAccepted)
    Fail("connect request not accepted");
  if (zelnet::StrToInt(zelnet::MessageField(
          Exchange(fd, SealedRequest(zelnet::BuildMessage(zelnet::LoginKind, login))), 0)) != 0)
    Fail("login not accepted");
  const std::string reply = Exchange(fd, read);
  if (zelnet::StrToInt(zelnet::MessageField(reply, 0)) != 0 ||
      zelnet::MessageField(reply, 1).size() != 256)
    Fail("read request not answered with 128 bytes: " + reply);
}

struct Connection {
  int fd;
  std::size_t have = 0;
};

long Drive(std::vector<Connection> connections, const Frame& request) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (auto& c : connections) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = &c;
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &e);
    if (send(c.fd, request.data(), FrameSize, MSG_NOSIGNAL) != static_cast<ssize_t>(FrameSize))
      Fail("short send");
  }
  long counted = 0;
  Frame sink;
  std::vector<epoll_event> events(connections.size());
  while (phase.load(std::memory_order_relaxed) != Stop) {
    int ready = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 20);
    for (int i = 0; i < ready; ++i) {
      auto* c = static_cast<Connection*>(events[i].data.ptr);
      ssize_t n = recv(c->fd, sink.data(), FrameSize - c->have, 0);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) Fail("the server closed a connection");
      c->have += static_cast<std::size_t>(n);
      if (c->have < FrameSize) continue;
      c->have = 0;
      if (phase.load(std::memory_order_relaxed) == Measuring) ++counted;
      // The previous request was consumed, so the socket has room for a whole frame.
      if (send(c->fd, request.data(), FrameSize, MSG_NOSIGNAL) != static_cast<ssize_t>(FrameSize))
        Fail("short send");
    }
  }
  close(ep);
  for (auto& c : connections) close(c.fd);
  return counted;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options options(argc, argv);
  const uint16_t port = options.Port();
  const long clients = std::max(1L, options.Integer("--clients", 1));
  const long threads = std::clamp(options.Integer("--threads", std::min(clients, 4L)), 1L, clients);
  const double seconds = options.Number("--seconds", 1.0);
  const std::string frameKind = options.Text("--frame", "read");
  const std::string login = options.Text("--login", "bench");
  const Frame request = SealedRequest(zelnet::BuildMessage(zelnet::ReadKind, "0;128"));

  std::vector<std::vector<Connection>> groups(static_cast<std::size_t>(threads));
  for (long i = 0; i < clients; ++i) {
    int fd = bench::ConnectLoopback(port);
    if (fd < 0) Fail("cannot connect client " + std::to_string(i));
    if (frameKind == "read") Handshake(fd, login, request);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    groups[static_cast<std::size_t>(i % threads)].push_back(Connection{fd});
  }

  std::vector<long> counts(groups.size(), 0);
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < groups.size(); ++t)
    workers.emplace_back([&, t] { counts[t] = Drive(std::move(groups[t]), request); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  phase = Measuring;
  const auto start = bench::Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  phase = Stop;
  const double elapsed = bench::SecondsSince(start);
  for (auto& w : workers) w.join();
  long total = 0;
  for (long c : counts) total += c;
  std::printf("rate %.1f\n", static_cast<double>(total) / elapsed);
}
