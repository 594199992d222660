#include "tools/devsim/Server.h"

#include <array>
#include <asio.hpp>
#include <atomic>
#include <exception>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/Cipher.h"
#include "transport/Frame.h"
#include "transport/NetProtocol.h"

namespace zelnet::devsim {
namespace detail {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

class Connection;

// Everything the loop owns. Touched from the loop's thread only, apart from the counters and the
// posting of Shutdown.
class Hub {
 public:
  Hub(Device& served, const ServerOptions& chosen)
      : device(served),
        options(chosen),
        acceptor(io, tcp::endpoint(asio::ip::make_address(chosen.address), chosen.port)),
        acceptRetry(io),
        log(chosen.log ? chosen.log : std::make_shared<devsim::Log>(2)) {}

  void Accept();
  void Shutdown();
  void Log(const std::string& line) const { log->Line(line); }

  Device& device;
  const ServerOptions options;
  // Declared first among the asio objects: destroyed last, after everything registered with it.
  asio::io_context io{1};
  tcp::acceptor acceptor;
  asio::steady_timer acceptRetry;
  std::optional<asio::signal_set> signals;
  std::unordered_set<std::shared_ptr<Connection>> connections;
  std::unordered_map<std::string, std::size_t> perAddress;  // kept only with maxPerAddress
  const std::shared_ptr<devsim::Log> log;
  bool stopping = false;
  bool acceptFailing = false;
  uint64_t nextId = 0;
  std::thread thread;
  // Shared by every connection: all sealing happens on the loop's one thread.
  platform::CipherContext cipher;

  std::atomic<uint64_t> accepted{0}, refused{0}, refusedPerAddress{0}, loginLimitClosed{0},
      requests{0}, badInput{0}, idleClosed{0}, open{0};
};

// One host's connection. Frames are handled strictly one after another: the next one is not
// looked at before the reply to this one is written, so requests are answered in order and a
// host that stops reading stops being read.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Hub& hub, tcp::socket socket, uint64_t id, std::string address)
      : hub_(hub), socket_(std::move(socket)), idle_(hub.io), id_(id), address_(std::move(address)) {}

  void Start() {
    asio::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    // Replies are written straight from the handler that read their request; a full send buffer
    // must give would_block, not stall the loop.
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
    auto self = shared_from_this();  // the hub may hold the last reference
    asio::error_code ignored;
    socket_.close(ignored);
    idle_.cancel();
    hub_.connections.erase(self);
    if (hub_.options.maxPerAddress > 0) {
      const auto count = hub_.perAddress.find(address_);
      if (count != hub_.perAddress.end() && --count->second == 0) hub_.perAddress.erase(count);
    }
    --hub_.open;
    if (hub_.options.verbose) hub_.Log(Name() + " closed");
  }

  std::string Name() const { return "conn " + std::to_string(id_); }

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

  // Feeds buffered bytes to the frame; bytes beyond one frame begin the next.
  void Process() {
    bool replied = false;
    while (inPos_ < inEnd_) {
      inPos_ += frame_.Feed(in_.data() + inPos_, inEnd_ - inPos_);
      if (!frame_.Complete()) break;
      lastFrame_ = Clock::now();
      const bool reply = HandleFrame();
      frame_.Reset();
      if (closed_) return;
      if (reply && !WriteReply()) return;
      if (closeAfterReply_) return Close();
      replied = replied || reply;
    }
    // The read starts with an attempt at once. With other connections open, their handlers run
    // first: by then this host has usually sent its next request, and the attempt finds it.
    if (replied && hub_.connections.size() > 1) {
      asio::post(hub_.io, [self = shared_from_this()] {
        if (!self->closed_) self->ReadSome();
      });
      return;
    }
    ReadSome();
  }

  // Writes out_ at once when the socket takes it all, which it nearly always does; true then.
  // Otherwise the rest goes out asynchronously and Process resumes once it has (false).
  bool WriteReply() {
    asio::error_code ec;
    const std::size_t n = socket_.write_some(asio::buffer(out_), ec);
    if (!ec && n == out_.size()) return true;
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      Close();
      return false;
    }
    asio::async_write(socket_, asio::buffer(out_.data() + n, out_.size() - n),
                      [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                        if (self->closed_) return;
                        if (error || self->closeAfterReply_) return self->Close();
                        self->Process();
                      });
    return false;
  }

  // Answers the completed frame into out_; false when nothing is to be sent (a keep-alive, or the
  // connection was closed for bad input).
  bool HandleFrame() {
    ++hub_.requests;
    try {
      const std::string_view text = ReceivedText(frame_.Bytes());
      if (text.empty() || text.front() != '#') return BadInput("frame does not begin with \"#\"");
      try {
        plain_ = UnsealMessage(text, &hub_.cipher);
      } catch (const std::exception& e) {
        return BadInput(std::string("frame cannot be unsealed (") + e.what() + ")");
      }
      const Outcome outcome = hub_.device.Handle(session_, plain_, reply_);
      if (outcome.action == Outcome::Action::Reject) return BadInput("request is not an envelope");
      if (outcome.action == Outcome::Action::NoReply) {
        if (hub_.options.verbose) hub_.Log(Name() + " " + KindName(outcome.kind));
        return false;
      }
      if (hub_.options.verbose)
        hub_.Log(Name() + " " + KindName(outcome.kind) + " status " +
                 std::to_string(outcome.status));
      if (outcome.action == Outcome::Action::ReplyAndClose) {
        closeAfterReply_ = true;
        ++hub_.loginLimitClosed;
        hub_.Log(Name() + " from " + address_ + " closed: " +
                 std::to_string(session_.refusedLogins) + " refused logins");
      }
      BuildFrame(SealMessage(reply_, &hub_.cipher), out_);
      return true;
    } catch (const std::exception& e) {
      // Never expected; it ends this connection only.
      hub_.Log(Name() + " closed on an internal error: " + e.what());
      Close();
      return false;
    }
  }

  bool BadInput(const std::string& why) {
    ++hub_.badInput;
    if (hub_.options.verbose) hub_.Log(Name() + " bad input: " + why);
    Close();
    return false;
  }

  // One wait at a time: when it fires early (a frame came meanwhile), it is set again for the
  // rest of the period, so frames never touch the timer.
  void ArmIdle() {
    idle_.expires_at(lastFrame_ + hub_.options.idleTimeout);
    idle_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec || self->closed_) return;
      if (Clock::now() - self->lastFrame_ < self->hub_.options.idleTimeout) return self->ArmIdle();
      ++self->hub_.idleClosed;
      if (self->hub_.options.verbose) self->hub_.Log(self->Name() + " idle");
      self->Close();
    });
  }

  Hub& hub_;
  tcp::socket socket_;
  asio::steady_timer idle_;
  const uint64_t id_;
  const std::string address_;
  Clock::time_point lastFrame_;
  FrameAssembler frame_{FrameAssembler::Rule::WholeFrame};
  std::array<char, 4 * FrameSize> in_;
  std::size_t inPos_ = 0, inEnd_ = 0;
  Frame out_;
  std::string plain_, reply_;
  Session session_;
  bool closed_ = false;
  bool closeAfterReply_ = false;
};

std::string PeerAddress(const tcp::socket& socket) {
  asio::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  return ec ? std::string("?") : peer.address().to_string();
}

void Hub::Accept() {
  acceptor.async_accept([this](const asio::error_code& ec, tcp::socket socket) {
    if (stopping) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors, most likely: try again shortly instead of spinning.
      if (!acceptFailing) Log("accept failed: " + ec.message() + "; retrying");
      acceptFailing = true;
      acceptRetry.expires_after(std::chrono::milliseconds(100));
      acceptRetry.async_wait([this](const asio::error_code& waited) {
        if (!waited && !stopping) Accept();
      });
      return;
    }
    acceptFailing = false;
    if (connections.size() >= options.maxConnections) {
      ++refused;
      asio::error_code ignored;
      socket.close(ignored);
      if (options.verbose)
        Log("connection refused: " + std::to_string(connections.size()) + " open, the maximum");
    } else if (std::string address = PeerAddress(socket); options.maxPerAddress > 0 &&
                                                           perAddress[address] >=
                                                               options.maxPerAddress) {
      ++refusedPerAddress;
      asio::error_code ignored;
      socket.close(ignored);
      if (options.verbose)
        Log("connection from " + address + " refused: " + std::to_string(perAddress[address]) +
            " open from there, the maximum");
    } else {
      if (options.maxPerAddress > 0) ++perAddress[address];
      auto connection =
          std::make_shared<Connection>(*this, std::move(socket), ++nextId, std::move(address));
      connections.insert(connection);
      ++accepted;
      ++open;
      if (options.verbose) Log(connection->Name() + " opened");
      connection->Start();
    }
    Accept();
  });
}

void Hub::Shutdown() {
  if (stopping) return;
  stopping = true;
  asio::error_code ignored;
  acceptor.close(ignored);
  acceptRetry.cancel();
  if (signals) signals->cancel(ignored);
  const std::vector<std::shared_ptr<Connection>> all(connections.begin(), connections.end());
  for (const auto& connection : all) connection->Close();
}

}  // namespace detail

struct Server::Impl : detail::Hub {
  using Hub::Hub;
};

Server::Server(Device& device, const ServerOptions& options)
    : impl_(std::make_unique<Impl>(device, options)) {
  impl_->Accept();
}

Server::~Server() { Stop(); }

std::string Server::Address() const {
  return impl_->acceptor.local_endpoint().address().to_string();
}

uint16_t Server::Port() const { return impl_->acceptor.local_endpoint().port(); }

void Server::StopOnSignals() {
  impl_->signals.emplace(impl_->io, SIGINT, SIGTERM);
  impl_->signals->async_wait([impl = impl_.get()](const asio::error_code& ec, int) {
    if (!ec) impl->Shutdown();
  });
}

void Server::Run() { impl_->io.run(); }

void Server::Start() {
  impl_->thread = std::thread([impl = impl_.get()] {
    try {
      impl->io.run();
    } catch (const std::exception& e) {
      impl->Log(std::string("event loop failed: ") + e.what());
    }
  });
}

void Server::Stop() {
  asio::post(impl_->io, [impl = impl_.get()] { impl->Shutdown(); });
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id())
    impl_->thread.join();
}

ServerStats Server::Stats() const {
  ServerStats s;
  s.accepted = impl_->accepted;
  s.refused = impl_->refused;
  s.refusedPerAddress = impl_->refusedPerAddress;
  s.loginLimitClosed = impl_->loginLimitClosed;
  s.requests = impl_->requests;
  s.badInput = impl_->badInput;
  s.idleClosed = impl_->idleClosed;
  s.open = impl_->open;
  return s;
}

}  // namespace zelnet::devsim
