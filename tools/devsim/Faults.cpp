#include "tools/devsim/Faults.h"

#include <charconv>
#include <cmath>

namespace zelnet::devsim {
namespace {

std::chrono::milliseconds Milliseconds(std::string_view text, std::string_view fault) {
  long long value = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 3600000)
    throw FaultSyntaxError("--fault " + std::string(fault) + ": '" + std::string(text) +
                           "' is not a number of milliseconds from 0 to 3600000");
  return std::chrono::milliseconds(value);
}

double Probability(std::string_view text, std::string_view fault) {
  // from_chars for doubles is missing from some of the toolchains built for; strtod on a copy.
  const std::string copy(text);
  char* end = nullptr;
  const double p = copy.empty() ? -1 : std::strtod(copy.c_str(), &end);
  if (copy.empty() || end != copy.c_str() + copy.size() || !(p >= 0 && p <= 1) ||
      copy.find_first_not_of("0123456789.") != std::string::npos)
    throw FaultSyntaxError("--fault " + std::string(fault) + ": '" + copy +
                           "' is not a probability (a decimal from 0 to 1)");
  return p;
}

}  // namespace

void ParseFault(std::string_view text, FaultOptions& faults) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos)
    throw FaultSyntaxError(
        "--fault wants KIND:VALUE (delay, drop, close, split, garble, "
        "duplicate), got '" +
        std::string(text) + "'");
  const std::string_view name = text.substr(0, colon), value = text.substr(colon + 1);
  if (name == "delay") {
    const auto tilde = value.find('~');
    faults.delay = Milliseconds(value.substr(0, tilde), name);
    faults.jitter = tilde == std::string_view::npos ? std::chrono::milliseconds(0)
                                                    : Milliseconds(value.substr(tilde + 1), name);
    if (faults.jitter > faults.delay)
      throw FaultSyntaxError("--fault delay: the jitter cannot exceed the delay");
  } else if (name == "split") {
    faults.split = Milliseconds(value, name);
  } else if (name == "drop") {
    faults.drop = Probability(value, name);
  } else if (name == "close") {
    faults.close = Probability(value, name);
  } else if (name == "garble") {
    faults.garble = Probability(value, name);
  } else if (name == "duplicate") {
    faults.duplicate = Probability(value, name);
  } else {
    throw FaultSyntaxError("--fault: unknown fault '" + std::string(name) +
                           "' (delay, drop, close, split, garble, duplicate)");
  }
}

void ParseFaultKinds(std::string_view list, FaultOptions& faults) {
  uint32_t kinds = 0;
  while (true) {
    const auto comma = list.find(',');
    const std::string_view word = list.substr(0, comma);
    bool found = false;
    for (unsigned kind = 0; kind < static_cast<unsigned>(Kind::Unknown); ++kind)
      if ((FaultOptions::DefaultKinds() & (1u << kind)) &&
          word == KindName(static_cast<Kind>(kind))) {
        kinds |= 1u << kind;
        found = true;
      }
    if (!found)
      throw FaultSyntaxError("--fault-on: '" + std::string(word) + "' is not one of " +
                             FaultKindNames());
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  faults.kinds = kinds;
}

std::string FaultKindNames() {
  std::string names;
  for (unsigned kind = 0; kind < static_cast<unsigned>(Kind::Unknown); ++kind)
    if (FaultOptions::DefaultKinds() & (1u << kind))
      names += (names.empty() ? "" : ", ") + std::string(KindName(static_cast<Kind>(kind)));
  return names;
}

std::string FaultDraw::Describe() const {
  std::string text;
  auto add = [&](const std::string& part) { text += (text.empty() ? "" : "+") + part; };
  if (close) add("close");
  if (drop) add("drop");
  if (garble) add("garble");
  if (duplicate) add("duplicate");
  if (delay.count() > 0) add("delay " + std::to_string(delay.count()) + "ms");
  if (split) add("split " + std::to_string(split->count()) + "ms");
  return text;
}

FaultDice::FaultDice(const FaultOptions& faults, uint64_t seed, uint64_t connection)
    : faults_(&faults), state_(seed ^ (connection * 0x9E3779B97F4A7C15ull)) {}

// splitmix64: the same numbers on every platform and standard library.
uint64_t FaultDice::Next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

bool FaultDice::Chance(double p) {
  if (p <= 0) return false;
  const double u = static_cast<double>(Next() >> 11) * 0x1.0p-53;  // [0, 1)
  return u < p;
}

FaultDraw FaultDice::Draw(Kind kind) {
  FaultDraw draw;
  if ((faults_->kinds & FaultOptions::Bit(kind)) == 0) return draw;
  draw.close = Chance(faults_->close);
  draw.drop = Chance(faults_->drop);
  draw.garble = Chance(faults_->garble);
  draw.duplicate = Chance(faults_->duplicate);
  draw.delay = faults_->delay;
  if (faults_->jitter.count() > 0) {
    const auto span = static_cast<uint64_t>(2 * faults_->jitter.count() + 1);
    draw.delay +=
        std::chrono::milliseconds(static_cast<long long>(Next() % span)) - faults_->jitter;
  }
  draw.split = faults_->split;
  // A closed connection or a dropped reply leaves nothing to alter or hold back.
  if (draw.close)
    draw = FaultDraw{.close = true};
  else if (draw.drop)
    draw = FaultDraw{.drop = true};
  return draw;
}

void GarbleSealed(std::string& sealed) {
  // "#KEY;HEX;$": two hexadecimal digits fewer before the closing ";$".
  if (sealed.size() >= 6) sealed.erase(sealed.size() - 4, 2);
}

}  // namespace zelnet::devsim
