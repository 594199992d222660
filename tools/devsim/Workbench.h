// The emulator's web workbench: a page and a JSON API, on an HTTP server of its own thread, that
// show the devices, their memory, the connections and the requests as they happen, and let the
// operator change the faults and write into a memory while the emulator serves.
//
// Safety: reads are open to whoever reaches the address; every change needs the start's token
// (Authorization: Bearer TOKEN) and a same-origin request. The Host header must name the
// listening address (or localhost, on loopback) on every request, which also stops a name
// rebound to this machine; a cross-origin Origin or Sec-Fetch-Site is refused; no CORS header is
// ever sent. Refusals are a 4xx with a one-line JSON error and change nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/devsim/Device.h"
#include "tools/devsim/Log.h"
#include "tools/devsim/Observer.h"

namespace zelnet::devsim {

struct WorkbenchDevice {
  std::string name;
  std::string hardwareId;
  bool secret = false;       // a login needs the secret (else every login is accepted)
  Device* device = nullptr;  // outlives the workbench
};

struct WorkbenchOptions {
  std::string address = "127.0.0.1";  // numeric
  uint16_t port = 0;                  // 0 picks a free one
  // Given: changes need it and the page does not carry it (it is opened with "#token=...").
  // None: a fresh one is made, and the page, served on loopback only, carries it.
  std::optional<std::string> token;
  std::shared_ptr<Log> log;
  // Called (from an HTTP thread) when a write from the page found a memory file's flush failing:
  // what is on disk is no longer known and the emulator must stop, as for a network write.
  std::function<void()> durabilityLost;
};

class Workbench : public ServerObserver {
 public:
  // Binds at once; throws std::runtime_error naming the reason when it cannot, or when the
  // address is not loopback and no token is given.
  Workbench(std::vector<WorkbenchDevice> devices, std::shared_ptr<LiveFaults> faults,
            WorkbenchOptions options);
  ~Workbench() override;
  Workbench(const Workbench&) = delete;
  Workbench& operator=(const Workbench&) = delete;

  // Serves on a thread of its own until Stop().
  void Start();
  // Ends every event stream and the server, and waits for its threads.
  void Stop();

  // "ADDR:PORT" as bound, IPv6 in brackets.
  std::string Endpoint() const;
  const std::string& Token() const;

  // A save of `device`'s memory file that took `took`: for the metrics.
  void Saved(std::size_t device, bool ok, std::chrono::nanoseconds took);

  void Opened(uint64_t connection, const std::string& peer) override;
  void Closed(uint64_t connection) override;
  void Requested(uint64_t connection, std::size_t device, Kind kind, int32_t status,
                 bool loggedIn) override;
  void Written(uint64_t connection, std::size_t device, const PendingWrite& write) override;
  void FaultDrawn(uint64_t connection, Kind kind, const FaultDraw& draw) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Whether a request's Host header names this server: the bound address and port, or on loopback
// also localhost and the other loopback address; on an unspecified address (0.0.0.0, ::), any
// numeric address with the port. A name other than localhost never does (a rebound name).
bool HostAllowed(const std::string& host, const std::string& boundAddress, uint16_t port);

// Whether an Origin header (absent: empty) fits a request whose Host is `host`.
bool OriginAllowed(const std::string& origin, const std::string& host);

}  // namespace zelnet::devsim
