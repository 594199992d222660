// The emulator's TCP side: one event loop on one thread serves every connection. Each connection
// reads whole 560-byte frames, has the Device answer them in order, and writes sealed reply frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tools/devsim/Device.h"
#include "tools/devsim/Log.h"

namespace zelnet::devsim {

struct ServerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0 picks a free one; Port() tells which
  // A keep-alive keeps its connection's slot: this is the bound on connections held open.
  std::size_t maxConnections = 1024;
  // Connections from one address served at once; 0: no bound beside maxConnections.
  std::size_t maxPerAddress = 0;
  // A connection that sends no whole frame for this long is closed.
  std::chrono::milliseconds idleTimeout{120000};
  bool verbose = false;
  // Where lines go (never the text of a login); none: a log of the server's own on stderr.
  std::shared_ptr<Log> log;
};

// Counters since start; safe to read from any thread.
struct ServerStats {
  uint64_t accepted = 0;
  uint64_t refused = 0;  // closed at once: the maximum number of connections was reached
  uint64_t refusedPerAddress = 0;  // closed at once: their address had its maximum open
  uint64_t loginLimitClosed = 0;   // closed after their refused logins reached the limit
  uint64_t requests = 0;
  uint64_t badInput = 0;  // frames that closed their connection
  uint64_t idleClosed = 0;
  uint64_t open = 0;
};

class Server {
 public:
  // Binds and listens at once; throws std::system_error when it cannot. The device is used from
  // the loop's thread only, and must outlive the server.
  Server(Device& device, const ServerOptions& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Address() const;
  uint16_t Port() const;

  // SIGINT and SIGTERM stop the loop (call before Run).
  void StopOnSignals();
  // Runs the loop on the calling thread until Stop() or a signal.
  void Run();
  // Runs the loop on a thread of its own; Stop() (or the destructor) ends it.
  void Start();
  // From any thread: stops accepting, closes every connection and lets the loop end; waits for
  // the thread started by Start().
  void Stop();

  ServerStats Stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelnet::devsim
