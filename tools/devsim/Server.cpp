#include "tools/devsim/Server.h"

#include <array>
#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/Cipher.h"
#include "transport/AES.h"
#include "transport/Frame.h"
#include "transport/NetProtocol.h"
#include "tools/devsim/Host.h"
#include "tools/devsim/LoginBudget.h"

namespace zelnet::devsim {
namespace detail {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

class Connection;
class Hub;

// Counters one loop bumps on its own cache line; Stats() adds them up.
struct alignas(64) LoopCounters {
  std::atomic<uint64_t> requests{0}, badInput{0}, idleClosed{0}, faults{0};
};

// One event loop and the connections placed on it; those are touched from its thread only.
struct Loop {
  explicit Loop(Hub& owner) : hub(owner) {}

  Hub& hub;
  // Declared first among the asio objects: destroyed last, after everything registered with it.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::unordered_set<std::shared_ptr<Connection>> connections;
  std::atomic<std::size_t> load{0};  // connections placed here and not yet closed
  // Shared by this loop's connections: sealing on one thread, a keyed object for each key text
  // the hosts draw, so that no message sets a key up.
  platform::CipherContext cipher{KeyTextSlots};
  LoopCounters counters;
  std::thread thread;
  std::optional<unsigned> cpu;  // the CPU its thread is bound to
};

// The one thread that saves the memory file. Writes that arrive while a save is under way are
// saved together by the next one: one fsync for the group, each write answered once its group is
// on disk, and no loop ever waits for the disk.
class Committer {
 public:
  Committer(Hub& hub, Device& device) : hub_(hub), device_(device) {}
  ~Committer() { Stop(); }

  void Submit(const PendingWrite& write, std::shared_ptr<Connection> connection);
  // Ends the thread after the save under way; writes still queued are never applied or answered
  // (their connections are closed by then).
  void Stop();

 private:
  struct Entry {
    PendingWrite write;
    std::shared_ptr<Connection> connection;
  };
  void Run();
  // Adds a group's outcome to the counts of saves, refusals and failures.
  void Count(int32_t status, std::size_t writes, bool lostBefore);

  Hub& hub_;
  Device& device_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Entry> queue_;
  bool stop_ = false;
  std::thread thread_;
};

class Hub {
 public:
  Hub(std::vector<Device*> served, const ServerOptions& chosen)
      : devices(std::move(served)),
        options(chosen),
        log(chosen.log ? chosen.log : std::make_shared<devsim::Log>(2)),
        loops(MakeLoops(*this, chosen.threads, chosen.loopCpus)),
        acceptor(loops.front()->io,
                 tcp::endpoint(asio::ip::make_address(chosen.address), chosen.port)),
        acceptRetry(loops.front()->io),
        seed(chosen.faults.seed
                 ? *chosen.faults.seed
                 : (uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()),
        logins(chosen.maxRefusedPerAddress, chosen.refusedLoginPeriod),
        committers(MakeCommitters(*this)) {}

  void Accept();
  void Shutdown();
  void Log(const std::string& line) const { log->Line(line); }
  // Counts a connection from `address` unless that address has its maximum open already.
  bool TakeAddressSlot(const std::string& address) {
    if (options.maxPerAddress == 0) return true;
    std::lock_guard lock(perAddressLock);
    std::size_t& count = perAddress[address];
    if (count >= options.maxPerAddress) return false;
    ++count;
    return true;
  }
  void ReleaseAddressSlot(const std::string& address) {
    if (options.maxPerAddress == 0) return;
    std::lock_guard lock(perAddressLock);
    const auto count = perAddress.find(address);
    if (count != perAddress.end() && --count->second == 0) perAddress.erase(count);
  }
  Loop& LeastBusy() {
    Loop* best = loops.front().get();
    for (const auto& loop : loops)
      if (loop->load.load(std::memory_order_relaxed) < best->load.load(std::memory_order_relaxed))
        best = loop.get();
    return *best;
  }

  // A connection's requests go to the first until a find names another.
  const std::vector<Device*> devices;
  const ServerOptions options;
  // Before the loops and the committer, which write to it: destroyed after them.
  const std::shared_ptr<devsim::Log> log;
  std::vector<std::unique_ptr<Loop>> loops;
  // On the first loop, like the signals and the shut-down.
  tcp::acceptor acceptor;
  asio::steady_timer acceptRetry;
  std::optional<asio::signal_set> signals;
  std::atomic<bool> stopping{false};
  bool acceptFailing = false;
  uint64_t nextId = 0;
  // Open connections per client address, kept only with maxPerAddress; closes come from every
  // loop.
  std::mutex perAddressLock;
  std::unordered_map<std::string, std::size_t> perAddress;
  const uint64_t seed;
  LoginBudget logins;
  // After the loops: stopped and destroyed before them, since they post to them. One a device:
  // the saves of different memory files do not wait for each other.
  const std::vector<std::unique_ptr<Committer>> committers;

  std::atomic<uint64_t> accepted{0}, refused{0}, refusedPerAddress{0}, loginLimitClosed{0},
      loginBudgetsUsed{0}, open{0},
      deferredWrites{0}, commits{0}, writesSaved{0}, writesRefused{0}, writesUnanswered{0},
      failedSaves{0};

 private:
  static std::vector<std::unique_ptr<Loop>> MakeLoops(Hub& hub, unsigned count,
                                                      const std::vector<unsigned>& cpus) {
    std::vector<std::unique_ptr<Loop>> made;
    for (unsigned i = 0; i < std::max(1u, count); ++i) {
      made.push_back(std::make_unique<Loop>(hub));
      if (i < cpus.size()) made.back()->cpu = cpus[i];
    }
    return made;
  }
  static std::vector<std::unique_ptr<Committer>> MakeCommitters(Hub& hub) {
    std::vector<std::unique_ptr<Committer>> made;
    for (Device* device : hub.devices) made.push_back(std::make_unique<Committer>(hub, *device));
    return made;
  }
};

// One host's connection. Frames are handled strictly one after another: the next one is not
// looked at before the reply to this one is written (or dropped), so requests are answered in
// order and a host that stops reading stops being read.
class Connection : public std::enable_shared_from_this<Connection>, private LoginGate {
 public:
  Connection(Loop& loop, tcp::socket socket, uint64_t id, std::string address)
      : loop_(loop),
        hub_(loop.hub),
        socket_(std::move(socket)),
        idle_(loop.io),
        faultTimer_(loop.io),
        id_(id),
        address_(std::move(address)),
        sessions_(hub_.devices.size()) {
    if (hub_.logins.Enabled())
      for (Session& session : sessions_) session.gate = this;
    if (const auto& live = hub_.options.liveFaults) {
      faultsVersion_ = live->Version();
      liveTable_ = live->Current();
      dice_.emplace(liveTable_->byKind[0], hub_.seed, id);
    } else if (hub_.options.faults.Any()) {
      dice_.emplace(hub_.options.faults, hub_.seed, id);
    }
  }

  void Start() {
    if (hub_.options.observer) hub_.options.observer->Opened(id_, Peer());
    asio::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    // Replies are written, and the next request read, straight from the handler that read the
    // request; a full send buffer or an empty receive buffer must give would_block.
    socket_.non_blocking(true, ec);
    if (ec) {
      hub_.Log(Name() + " closed: cannot be made non-blocking: " + ec.message());
      return Close();
    }
    lastFrame_ = Clock::now();
    ArmIdle();
    ReadSome();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    auto self = shared_from_this();  // the loop may hold the last reference
    asio::error_code ignored;
    socket_.close(ignored);
    idle_.cancel();
    faultTimer_.cancel();
    loop_.connections.erase(self);
    hub_.ReleaseAddressSlot(address_);
    --loop_.load;
    --hub_.open;
    if (hub_.options.verbose) hub_.Log(Name() + " closed");
    if (hub_.options.observer) hub_.options.observer->Closed(id_);
  }

  // From the committing thread: the write this connection waits for is saved (or not).
  void Committed(int32_t status) {
    asio::post(loop_.io, [self = shared_from_this(), status] {
      if (self->closed_) return;
      // Neither answer would be true (see NoAnswer): the host sees the connection end instead.
      if (status == NoAnswer) return self->Close();
      try {
        Device::StatusReply(status, self->reply_);
        if (self->hub_.options.verbose)
          self->hub_.Log(self->Name() + " write " + self->Range() + " status " +
                         std::to_string(status));
        self->Observe(Kind::Write, status);
        if (self->Reply(Kind::Write)) self->Process();
      } catch (const std::exception& e) {
        self->InternalError(e);
      }
    });
  }

  std::string Name() const { return "conn " + std::to_string(id_); }
  // "ADDRESS:PORT" of the host, an IPv6 address in brackets.
  std::string Peer() const {
    asio::error_code ec;
    const tcp::endpoint peer = socket_.remote_endpoint(ec);
    if (ec) return "?";
    const std::string address = peer.address().to_string();
    return (peer.address().is_v6() ? "[" + address + "]" : address) + ":" +
           std::to_string(peer.port());
  }
  // The bytes of the write in hand, "FIRST..LAST".
  std::string Range() const {
    return std::to_string(pending_.address) + ".." +
           std::to_string(pending_.address + pending_.length - 1);
  }

 private:
  void ReadSome() {
    socket_.async_read_some(asio::buffer(in_),
                            [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                              if (self->closed_) return;
                              if (ec) return self->Close();
                              self->inPos_ = 0;
                              self->inEnd_ = n;
                              self->Process();
                            });
  }

  // Feeds buffered bytes to the frame (bytes beyond one frame begin the next), answers every
  // whole frame, then reads on.
  void Process() {
    if (holding_) {
      // The held reply is out: from now on the host owes the next frame.
      holding_ = false;
      lastFrame_ = Clock::now();
    }
    while (inPos_ < inEnd_) {
      inPos_ += frame_.Feed(in_.data() + inPos_, inEnd_ - inPos_);
      if (!frame_.Complete()) break;
      lastFrame_ = Clock::now();
      holding_ = true;
      if (!HandleFrame()) return;  // closed, or the rest of the answer comes later
      holding_ = false;
    }
    // The next read starts with a receive at once (Asio tries it before it waits), so a host
    // that has sent its next request by now is read without a round through the reactor. With
    // other connections on the loop, their handlers run first: by then this host's request is
    // in more often still.
    if (replied_ && loop_.connections.size() > 1) {
      replied_ = false;
      asio::post(loop_.io, [self = shared_from_this()] {
        if (!self->closed_) self->ReadSome();
      });
      return;
    }
    replied_ = false;
    ReadSome();
  }

  // Answers the completed frame. True to go on with the next one now; false when the connection
  // closed or the answer is still to come (its completion resumes Process).
  bool HandleFrame() {
    ++loop_.counters.requests;
    try {
      const std::string_view text = ReceivedText(frame_.Bytes());
      if (text.empty() || text.front() != '#') return BadInput("frame does not begin with \"#\"");
      try {
        plain_ = UnsealMessage(text, &loop_.cipher);
      } catch (const std::exception& e) {
        return BadInput(std::string("frame cannot be unsealed (") + e.what() + ")");
      }
      frame_.Reset();
      Outcome outcome =
          hub_.devices[device_]->Handle(sessions_[device_], plain_, reply_, &pending_);
      if (outcome.kind == Kind::Find && outcome.status == StatusNotFound)
        outcome = FindElsewhere(outcome);
      switch (outcome.action) {
        case Outcome::Action::Reject:
          return BadInput("request is not an envelope");
        case Outcome::Action::NoReply:
          if (hub_.options.verbose) hub_.Log(Name() + " " + KindName(outcome.kind));
          Observe(outcome.kind, outcome.status);
          return true;
        case Outcome::Action::Commit:
          hub_.committers[device_]->Submit(pending_, shared_from_this());
          return false;
        case Outcome::Action::Reply:
        case Outcome::Action::ReplyAndClose:
          break;
      }
      if (hub_.options.verbose)
        hub_.Log(Name() + " " + KindName(outcome.kind) +
                 (outcome.kind == Kind::Write && outcome.status == StatusOk ? " " + Range()
                                                                            : std::string()) +
                 " status " +
                 std::to_string(outcome.status));
      Observe(outcome.kind, outcome.status);
      if (outcome.action == Outcome::Action::ReplyAndClose) {
        closeAfterReply_ = true;
        ++hub_.loginLimitClosed;
        hub_.Log(Name() + " from " + address_ + " closed: " +
                 std::to_string(sessions_[device_].refusedLogins) + " refused logins");
      }
      return Reply(outcome.kind);
    } catch (const std::exception& e) {
      InternalError(e);
      return false;
    }
  }

  // Seals reply_ and sends it, with the faults drawn for it. True when it went out (or was
  // dropped) at once; false when the connection closed or the rest goes out later.
  bool Reply(Kind kind) {
    FaultDraw draw;
    if (dice_) {
      if (hub_.options.liveFaults) FollowLiveFaults(kind);
      draw = dice_->Draw(kind);
      if (draw.Any()) {
        ++loop_.counters.faults;
        if (hub_.options.verbose)
          hub_.Log(Name() + " fault " + draw.Describe() + " on " + KindName(kind));
        if (hub_.options.observer) hub_.options.observer->FaultDrawn(id_, kind, draw);
      }
    }
    if (draw.close) {
      Close();
      return false;
    }
    if (draw.drop) return AfterReply();
    if (draw.garble) {
      std::string sealed = SealMessage(reply_, &loop_.cipher);
      GarbleSealed(sealed);
      BuildFrame(sealed, out_);
    } else {
      BuildFrame(SealMessage(reply_, &loop_.cipher), out_);
    }
    const std::size_t total = draw.duplicate ? 2 * FrameSize : FrameSize;
    if (draw.duplicate) dup_ = out_;
    if (draw.split) {
      const std::size_t text = ReceivedText(out_).size() + 1;  // up to its zero byte
      pieces_ = {Piece{draw.delay, 0, text}, Piece{*draw.split, text, total}};
      pieceCount_ = 2;
    } else {
      pieces_[0] = Piece{draw.delay, 0, total};
      pieceCount_ = 1;
    }
    pieceAt_ = 0;
    return SendPieces();
  }

  // One stretch of the reply bytes (out_, then dup_ when duplicated), sent after a wait.
  struct Piece {
    Millis wait;
    std::size_t from, to;
  };

  // True when every piece went out at once; otherwise a timer or an asynchronous write carries
  // on, and resumes Process at the end.
  bool SendPieces() {
    while (pieceAt_ < pieceCount_) {
      Piece& piece = pieces_[pieceAt_];
      if (piece.wait.count() > 0) {
        faultTimer_.expires_after(piece.wait);
        piece.wait = Millis(0);
        faultTimer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
          if (ec || self->closed_) return;
          if (self->SendPieces()) self->Process();
        });
        return false;
      }
      if (!Write(piece.from, piece.to)) return false;
      ++pieceAt_;
    }
    replied_ = true;
    return AfterReply();
  }

  // The reply is out (or dropped): true to go on, false when the connection ends with it.
  bool AfterReply() {
    if (!closeAfterReply_) return true;
    Close();
    return false;
  }

  std::array<asio::const_buffer, 2> Bytes(std::size_t from, std::size_t to) const {
    const std::size_t firstEnd = std::min(to, FrameSize);
    const std::size_t secondFrom = std::max(from, FrameSize);
    return {
        asio::buffer(out_.data() + std::min(from, FrameSize), firstEnd - std::min(from, firstEnd)),
        asio::buffer(dup_.data() + (secondFrom - FrameSize),
                     to > secondFrom ? to - secondFrom : 0)};
  }

  // Writes bytes [from, to) at once when the socket takes them all, which it nearly always does
  // (one system call, both copies of a duplicate in it); true then. Otherwise the rest goes out
  // asynchronously and the pieces carry on from its completion.
  bool Write(std::size_t from, std::size_t to) {
    asio::error_code ec;
    const std::size_t n = socket_.write_some(Bytes(from, to), ec);
    if (!ec && n == to - from) return true;
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      Close();
      return false;
    }
    asio::async_write(socket_, Bytes(from + n, to),
                      [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                        if (self->closed_) return;
                        if (error) return self->Close();
                        ++self->pieceAt_;
                        if (self->SendPieces()) self->Process();
                      });
    return false;
  }

  // Tells the observer, if any, of a request answered (and of the write it made).
  void Observe(Kind kind, int32_t status) {
    ServerObserver* observer = hub_.options.observer.get();
    if (observer == nullptr) return;
    observer->Requested(id_, device_, kind, status, sessions_[device_].loggedIn);
    if (kind == Kind::Write && status == StatusOk) observer->Written(id_, device_, pending_);
  }

  // A find that the connection's device did not take selects the device it names, if any; an
  // unknown name leaves the selection as it was, with the answer 2.
  Outcome FindElsewhere(const Outcome& missed) {
    for (std::size_t d = 0; d < hub_.devices.size(); ++d) {
      if (d == device_) continue;
      const Outcome found = hub_.devices[d]->Handle(sessions_[d], plain_, reply_);
      if (found.status == StatusOk) {
        device_ = d;
        return found;
      }
    }
    Device::StatusReply(missed.status, reply_);
    return missed;
  }

  // The dice draw with the options in force for this kind of request.
  void FollowLiveFaults(Kind kind) {
    const LiveFaults& live = *hub_.options.liveFaults;
    if (const uint64_t version = live.Version(); version != faultsVersion_) {
      faultsVersion_ = version;
      liveTable_ = live.Current();
    }
    dice_->Use(liveTable_->byKind[static_cast<std::size_t>(kind)]);
  }

  bool Admits() override { return hub_.logins.Admits(address_, Clock::now()); }
  void Refused() override {
    if (!hub_.logins.Refused(address_, Clock::now())) return;
    ++hub_.loginBudgetsUsed;
    char period[32];
    std::snprintf(period, sizeof period, "%g s",
                  static_cast<double>(hub_.logins.Period().count()) / 1000);
    hub_.Log("logins from " + address_ + " are answered 4 without comparison for " + period +
             ": " + std::to_string(hub_.logins.MaxRefused()) + " refused within " + period);
  }

  bool BadInput(const std::string& why) {
    ++loop_.counters.badInput;
    if (hub_.options.verbose) hub_.Log(Name() + " bad input: " + why);
    Close();
    return false;
  }

  // Never expected; it ends this connection only.
  void InternalError(const std::exception& e) {
    hub_.Log(Name() + " closed on an internal error: " + e.what());
    Close();
  }

  // One wait at a time: when it fires early (a frame came meanwhile), it is set again for the
  // rest of the period, so frames never touch the timer.
  void ArmIdle() {
    idle_.expires_at(lastFrame_ + hub_.options.idleTimeout);
    idle_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec || self->closed_) return;
      // While the emulator holds the reply (a delay, a save under way), the host owes nothing.
      if (self->holding_) self->lastFrame_ = Clock::now();
      if (Clock::now() - self->lastFrame_ < self->hub_.options.idleTimeout) return self->ArmIdle();
      ++self->loop_.counters.idleClosed;
      if (self->hub_.options.verbose) self->hub_.Log(self->Name() + " idle");
      self->Close();
    });
  }

  Loop& loop_;
  Hub& hub_;
  tcp::socket socket_;
  asio::steady_timer idle_;
  asio::steady_timer faultTimer_;
  const uint64_t id_;
  const std::string address_;
  Clock::time_point lastFrame_;
  FrameAssembler frame_{FrameAssembler::Rule::WholeFrame};
  std::array<char, 4 * FrameSize> in_;
  std::size_t inPos_ = 0, inEnd_ = 0;
  Frame out_, dup_;
  std::array<Piece, 2> pieces_{};
  std::size_t pieceCount_ = 0, pieceAt_ = 0;
  std::string plain_, reply_;
  PendingWrite pending_;
  std::vector<Session> sessions_;  // one a device: logins belong to the connection and the device
  std::size_t device_ = 0;         // the device its requests go to
  std::optional<FaultDice> dice_;
  std::shared_ptr<const LiveFaults::Table> liveTable_;  // with live faults: the one in force
  uint64_t faultsVersion_ = 0;
  bool replied_ = false;          // a reply went out since the last read
  bool holding_ = false;          // a frame came whose reply is not out yet: the idle clock waits
  bool closeAfterReply_ = false;  // login guesses used up
  bool closed_ = false;
};

std::string PeerAddress(const tcp::socket& socket) {
  asio::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  return ec ? std::string("?") : peer.address().to_string();
}

void Committer::Submit(const PendingWrite& write, std::shared_ptr<Connection> connection) {
  std::lock_guard lock(mutex_);
  if (stop_) return;
  queue_.push_back(Entry{write, std::move(connection)});
  ++hub_.deferredWrites;
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  wake_.notify_one();
}

void Committer::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    queue_.clear();
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Committer::Count(int32_t status, std::size_t writes, bool lostBefore) {
  if (status == StatusOk) {
    ++hub_.commits;
    hub_.writesSaved += writes;
    return;
  }
  if (!lostBefore) ++hub_.failedSaves;  // after a failed flush, nothing is tried any more
  if (status == NoAnswer)
    hub_.writesUnanswered += writes;
  else
    hub_.writesRefused += writes;
}

void Committer::Run() {
  std::vector<Entry> group;
  std::vector<PendingWrite> writes;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    group.swap(queue_);
    lock.unlock();
    writes.clear();
    for (const Entry& entry : group) writes.push_back(entry.write);
    const bool lostBefore = device_.DurabilityLost();
    int32_t status = StatusStorageFailed;
    try {
      status = device_.Commit(writes);
    } catch (const std::exception& e) {
      hub_.Log(std::string("memory file not saved: ") + e.what());
    }
    Count(status, group.size(), lostBefore);
    for (const Entry& entry : group) entry.connection->Committed(status);
    if (!lostBefore && device_.DurabilityLost()) {
      // What is queued from now on is answered 7 by Commit; the emulator ends, not healthy.
      hub_.Log(
          "memory file: a flush to disk failed, so what is on disk is no longer known; no "
          "write is acknowledged from now on and the emulator stops");
      asio::post(hub_.loops.front()->io, [hub = &hub_] { hub->Shutdown(); });
    }
    group.clear();
    lock.lock();
  }
}

void Hub::Accept() {
  Loop& target = LeastBusy();
  acceptor.async_accept(target.io, [this, &target](const asio::error_code& ec, tcp::socket socket) {
    if (stopping) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors, most likely: try again shortly instead of spinning.
      if (!acceptFailing) Log("accept failed: " + ec.message() + "; retrying");
      acceptFailing = true;
      acceptRetry.expires_after(Millis(100));
      acceptRetry.async_wait([this](const asio::error_code& waited) {
        if (!waited && !stopping) Accept();
      });
      return;
    }
    acceptFailing = false;
    if (open >= options.maxConnections) {
      ++refused;
      asio::error_code ignored;
      socket.close(ignored);
      if (options.verbose)
        Log("connection refused: " + std::to_string(open.load()) + " open, the maximum");
    } else if (std::string address = PeerAddress(socket); !TakeAddressSlot(address)) {
      ++refusedPerAddress;
      asio::error_code ignored;
      socket.close(ignored);
      if (options.verbose)
        Log("connection from " + address + " refused: " + std::to_string(options.maxPerAddress) +
            " open from there, the maximum");
    } else {
      ++accepted;
      ++open;
      ++target.load;
      asio::post(target.io, [this, &target, id = ++nextId, s = std::move(socket),
                             from = std::move(address)]() mutable {
        auto connection = std::make_shared<Connection>(target, std::move(s), id, std::move(from));
        target.connections.insert(connection);
        if (options.verbose) Log(connection->Name() + " opened from " + connection->Peer());
        if (stopping) return connection->Close();
        connection->Start();
      });
    }
    Accept();
  });
}

void Hub::Shutdown() {
  if (stopping.exchange(true)) return;
  asio::error_code ignored;
  acceptor.close(ignored);
  acceptRetry.cancel();
  if (signals) signals->cancel(ignored);
  for (const auto& loop : loops)
    asio::post(loop->io, [loop = loop.get()] {
      const std::vector<std::shared_ptr<Connection>> all(loop->connections.begin(),
                                                         loop->connections.end());
      for (const auto& connection : all) connection->Close();
      loop->work.reset();
    });
}

// A handler that throws is logged and the loop goes on: a loop that ended early would leave its
// connections unserved and Stop waiting for it for ever.
void RunLoop(Loop& loop) {
  if (loop.cpu && !BindThisThreadToCpu(*loop.cpu))
    loop.hub.Log("event loop: could not be bound to CPU " + std::to_string(*loop.cpu));
  for (;;) {
    try {
      loop.io.run();
      return;
    } catch (const std::exception& e) {
      loop.hub.Log(std::string("event loop: a handler failed: ") + e.what());
    } catch (...) {
      loop.hub.Log("event loop: a handler failed");
    }
  }
}

}  // namespace detail

struct Server::Impl : detail::Hub {
  using Hub::Hub;
};

Server::Server(Device& device, const ServerOptions& options) : Server({&device}, options) {}

Server::Server(std::vector<Device*> devices, const ServerOptions& options)
    : impl_(std::make_unique<Impl>(std::move(devices), options)) {
  impl_->Accept();
}

Server::~Server() { Stop(); }

std::string Server::Address() const {
  return impl_->acceptor.local_endpoint().address().to_string();
}

uint16_t Server::Port() const { return impl_->acceptor.local_endpoint().port(); }

void Server::StopOnSignals() {
  impl_->signals.emplace(impl_->loops.front()->io, SIGINT, SIGTERM);
  impl_->signals->async_wait([impl = impl_.get()](const asio::error_code& ec, int) {
    if (!ec) impl->Shutdown();
  });
}

void Server::Run() {
  for (std::size_t i = 1; i < impl_->loops.size(); ++i) {
    detail::Loop& loop = *impl_->loops[i];
    loop.thread = std::thread([&loop] { detail::RunLoop(loop); });
  }
  detail::RunLoop(*impl_->loops.front());
  Stop();
}

void Server::Start() {
  for (const auto& loop : impl_->loops)
    loop->thread = std::thread([loop = loop.get()] { detail::RunLoop(*loop); });
}

void Server::RequestStop() {
  asio::post(impl_->loops.front()->io, [impl = impl_.get()] { impl->Shutdown(); });
}

void Server::Stop() {
  RequestStop();
  for (const auto& loop : impl_->loops)
    if (loop->thread.joinable() && loop->thread.get_id() != std::this_thread::get_id())
      loop->thread.join();
  for (const auto& committer : impl_->committers) committer->Stop();
}

ServerStats Server::Stats() const {
  ServerStats s;
  s.accepted = impl_->accepted;
  s.refused = impl_->refused;
  s.refusedPerAddress = impl_->refusedPerAddress;
  s.loginLimitClosed = impl_->loginLimitClosed;
  s.loginBudgetsUsed = impl_->loginBudgetsUsed;
  s.open = impl_->open;
  s.deferredWrites = impl_->deferredWrites;
  s.commits = impl_->commits;
  s.writesSaved = impl_->writesSaved;
  s.writesRefused = impl_->writesRefused;
  s.writesUnanswered = impl_->writesUnanswered;
  s.failedSaves = impl_->failedSaves;
  for (const auto& loop : impl_->loops) {
    s.requests += loop->counters.requests;
    s.badInput += loop->counters.badInput;
    s.idleClosed += loop->counters.idleClosed;
    s.faults += loop->counters.faults;
  }
  return s;
}

}  // namespace zelnet::devsim
