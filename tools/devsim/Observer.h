// What the server tells a watcher of its work (the web workbench), and the faults a watcher may
// change while it serves. A server without an observer and without live faults does exactly what
// it did before either existed.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/devsim/Device.h"
#include "tools/devsim/Faults.h"

namespace zelnet::devsim {

constexpr std::size_t KindCount = static_cast<std::size_t>(Kind::Unknown) + 1;

// Called from the event loops (and, for writes saved in groups, after the save), never with a
// lock of the server held; every call must be quick and must not throw. Connection numbers are
// the server's own (1, 2, ... in order of acceptance).
class ServerObserver {
 public:
  virtual ~ServerObserver() = default;
  virtual void Opened(uint64_t connection, const std::string& peer) = 0;
  virtual void Closed(uint64_t connection) = 0;
  // A request answered (or, for a keep-alive, taken) with this status by device `device` (an
  // index into the server's devices); `loggedIn` is the connection's login on it afterwards.
  virtual void Requested(uint64_t connection, std::size_t device, Kind kind, int32_t status,
                         bool loggedIn) = 0;
  // A write that changed the memory of `device` (acknowledged with status 0).
  virtual void Written(uint64_t connection, std::size_t device, const PendingWrite& write) = 0;
  virtual void FaultDrawn(uint64_t connection, Kind kind, const FaultDraw& draw) = 0;
};

// One fault ("garble:0.5", "delay:20~5", ...: a --fault value) and the request kinds it applies
// to (FaultOptions::Bit of each).
struct FaultRule {
  std::string fault;
  uint32_t kinds = FaultOptions::DefaultKinds();
};

// The faults in force, replaced whole while connections are served. Each request kind has its own
// options, made from the rules that name it (a later rule's value of a fault replaces an earlier
// one's, as on the command line).
class LiveFaults {
 public:
  struct Table {
    std::array<FaultOptions, KindCount> byKind;
  };

  // The command line's faults, as rules.
  explicit LiveFaults(const FaultOptions& initial);

  // Replaces every rule at once. Throws FaultSyntaxError, changing nothing, on a rule that does
  // not parse or names no kind a fault can apply to.
  void Replace(std::vector<FaultRule> rules);
  std::vector<FaultRule> Rules() const;

  // The table in force; it stays valid for as long as the caller holds it.
  std::shared_ptr<const Table> Current() const;
  // Changes with every Replace: a reader holding a table compares it before each use.
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex lock_;
  std::vector<FaultRule> rules_;
  std::shared_ptr<const Table> table_;
  std::atomic<uint64_t> version_{0};
};

// The --fault values that give these options ("delay:20~5", "garble:0.5", ...), in the order of
// the fault table.
std::vector<std::string> FaultTexts(const FaultOptions& faults);

}  // namespace zelnet::devsim
