// The emulator's TCP side: an event loop per thread, each serving the connections placed on it.
// Each connection reads whole 560-byte frames, has the Device answer them in order, and writes
// sealed reply frames; with persistence, writes go to one committing thread that saves groups of
// them at once, off the loops.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/devsim/Device.h"
#include "tools/devsim/Faults.h"
#include "tools/devsim/Log.h"
#include "tools/devsim/Observer.h"

namespace zelnet::devsim {

struct ServerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0 picks a free one; Port() tells which
  // A keep-alive keeps its connection's slot: this is the bound on connections held open.
  std::size_t maxConnections = 1024;
  // Connections from one address served at once; 0: no bound beside maxConnections.
  std::size_t maxPerAddress = 0;
  // After this many refused logins from one address within refusedLoginPeriod, across its
  // connections, its logins are answered 4 without comparison for one period; 0: no such bound.
  unsigned maxRefusedPerAddress = 20;
  std::chrono::milliseconds refusedLoginPeriod{60000};
  // A connection that sends no whole frame for this long is closed.
  std::chrono::milliseconds idleTimeout{120000};
  // Event loops, each on a thread of its own; new connections go to the least busy one.
  unsigned threads = 1;
  // The CPU each loop's thread is bound to, by loop; none: the system places them.
  std::vector<unsigned> loopCpus;
  FaultOptions faults;
  bool verbose = false;  // a line per request, per connection opened or closed, per fault
  // Where lines go (never the text of a login); none: a log of the server's own on stderr.
  std::shared_ptr<Log> log;
  // Told of connections, requests, writes and faults; none: nobody watches.
  std::shared_ptr<ServerObserver> observer;
  // Faults that may change while serving; when given, they take the place of `faults` (whose
  // seed still counts).
  std::shared_ptr<LiveFaults> liveFaults;
};

// Counters since start; safe to read from any thread.
struct ServerStats {
  uint64_t accepted = 0;
  uint64_t refused = 0;            // closed at once: the maximum number of connections was reached
  uint64_t refusedPerAddress = 0;  // closed at once: their address had its maximum open
  uint64_t loginLimitClosed = 0;   // closed after their refused logins reached the limit
  uint64_t loginBudgetsUsed = 0;   // times an address used up its budget of refused logins
  uint64_t requests = 0;
  uint64_t badInput = 0;  // frames that closed their connection
  uint64_t idleClosed = 0;
  uint64_t open = 0;
  uint64_t faults = 0;          // replies a fault was injected into
  uint64_t deferredWrites = 0;  // writes handed to the committing thread
  uint64_t commits = 0;         // saves of the memory file that worked, each for one or more writes
  uint64_t writesSaved = 0;     // writes answered 0 once on disk
  uint64_t writesRefused = 0;   // writes answered 7: not saved, memory unchanged
  uint64_t writesUnanswered = 0;  // writes in the file whose flush failed: not answered at all
  uint64_t failedSaves = 0;       // saves of the memory file that failed
};

class Server {
 public:
  // Binds and listens at once; throws std::system_error when it cannot. The device must outlive
  // the server.
  Server(Device& device, const ServerOptions& options);
  // Several devices behind one server: a connection's requests go to the first until a find names
  // another (each connection has its own login on each device). At least one; they must outlive
  // the server.
  Server(std::vector<Device*> devices, const ServerOptions& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Address() const;
  uint16_t Port() const;

  // SIGINT and SIGTERM stop the loop (call before Run).
  void StopOnSignals();
  // Runs the first loop on the calling thread (the others on threads of their own) until Stop()
  // or a signal.
  void Run();
  // Runs every loop on a thread of its own; Stop() (or the destructor) ends them.
  void Start();
  // From any thread: stops accepting, closes every connection and lets the loops end; waits for
  // the threads started by Start().
  void Stop();
  // The same without waiting: Run() then returns.
  void RequestStop();

  ServerStats Stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelnet::devsim
