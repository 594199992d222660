// Faults the emulator injects on demand into its replies, for hosts that test their error paths.
// They change only what goes back on the wire, never what the device does with a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tools/devsim/Device.h"

namespace zelnet::devsim {

class FaultSyntaxError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct FaultOptions {
  std::chrono::milliseconds delay{0}, jitter{0};   // every reply held back delay ± jitter
  double drop = 0;                                 // the reply is not sent
  double close = 0;                                // the connection is closed instead
  double garble = 0;                               // the ciphertext is altered: it cannot unseal
  double duplicate = 0;                            // the reply twice, in one write
  std::optional<std::chrono::milliseconds> split;  // text and zero byte, the rest this much later
  uint32_t kinds = DefaultKinds();                 // bit per Kind that faults apply to
  std::optional<uint64_t> seed;                    // none: a fresh seed per run

  static constexpr uint32_t Bit(Kind kind) { return 1u << static_cast<unsigned>(kind); }
  // Every kind that is answered: all but the keep-alive.
  static constexpr uint32_t DefaultKinds() {
    uint32_t bits = 0;
    for (unsigned kind = 0; kind < static_cast<unsigned>(Kind::Unknown); ++kind) bits |= 1u << kind;
    return bits & ~Bit(Kind::KeepAlive);
  }
  bool Any() const {
    return delay.count() > 0 || jitter.count() > 0 || drop > 0 || close > 0 || garble > 0 ||
           duplicate > 0 || split.has_value();
  }
};

// One --fault value: "delay:MS[~JITTER]", "drop:P", "close:P", "split:MS", "garble:P" or
// "duplicate:P", P a decimal from 0 to 1. Later values of the same fault replace earlier ones.
// Throws FaultSyntaxError naming what is wrong.
void ParseFault(std::string_view text, FaultOptions& faults);
// A comma list of the labels of the kinds in DefaultKinds (connect, find, login, ...).
void ParseFaultKinds(std::string_view list, FaultOptions& faults);
// Those labels, "connect, find, login, ...", for messages and the help.
std::string FaultKindNames();

// What happens to one reply.
struct FaultDraw {
  bool close = false, drop = false, garble = false, duplicate = false;
  std::chrono::milliseconds delay{0};
  std::optional<std::chrono::milliseconds> split;

  bool Any() const { return close || drop || garble || duplicate || delay.count() > 0 || split; }
  // "drop", "garble+duplicate+delay 12ms", ...: for the log.
  std::string Describe() const;
};

// The choices for one connection: a generator seeded from the run's seed and the connection's
// number, so that a repeated run with the same seed and the same order of connections and
// requests makes the same choices, whichever thread serves them.
class FaultDice {
 public:
  FaultDice(const FaultOptions& faults, uint64_t seed, uint64_t connection);
  // Every fault given is drawn for every reply of a kind it applies to, so that one reply's draw
  // does not depend on what earlier replies drew.
  FaultDraw Draw(Kind kind);
  // Later draws use these options (which must outlive them); the sequence of choices goes on.
  void Use(const FaultOptions& faults) { faults_ = &faults; }

 private:
  uint64_t Next();
  bool Chance(double p);

  const FaultOptions* faults_;
  uint64_t state_;
};

// Alters a sealed text so that it no longer unseals: its ciphertext loses its last byte, which
// leaves it shorter than whole cipher blocks.
void GarbleSealed(std::string& sealed);

}  // namespace zelnet::devsim
