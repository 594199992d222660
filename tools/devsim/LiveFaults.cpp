#include <charconv>

#include "tools/devsim/Observer.h"

namespace zelnet::devsim {
namespace {

std::string Decimal(double p) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, p, std::chars_format::fixed).ptr;
  return std::string(text, end);
}

// Takes into `into` the one fault that `rule` (a parsed --fault value named `name`) sets.
void Merge(std::string_view name, const FaultOptions& rule, FaultOptions& into) {
  if (name == "delay") {
    into.delay = rule.delay;
    into.jitter = rule.jitter;
  } else if (name == "split") {
    into.split = rule.split;
  } else if (name == "drop") {
    into.drop = rule.drop;
  } else if (name == "close") {
    into.close = rule.close;
  } else if (name == "garble") {
    into.garble = rule.garble;
  } else if (name == "duplicate") {
    into.duplicate = rule.duplicate;
  }
}

std::shared_ptr<const LiveFaults::Table> Compile(const std::vector<FaultRule>& rules) {
  auto table = std::make_shared<LiveFaults::Table>();
  for (std::size_t k = 0; k < KindCount; ++k)
    table->byKind[k].kinds = FaultOptions::Bit(static_cast<Kind>(k));
  for (const FaultRule& rule : rules) {
    FaultOptions parsed;
    ParseFault(rule.fault, parsed);
    if ((rule.kinds & FaultOptions::DefaultKinds()) == 0 ||
        (rule.kinds & ~FaultOptions::DefaultKinds()) != 0)
      throw FaultSyntaxError("fault " + rule.fault +
                             ": wants one or more of connect, find, login, hwid, read, write, "
                             "logout");
    const std::string_view name = std::string_view(rule.fault).substr(0, rule.fault.find(':'));
    for (std::size_t k = 0; k < KindCount; ++k)
      if (rule.kinds & FaultOptions::Bit(static_cast<Kind>(k)))
        Merge(name, parsed, table->byKind[k]);
  }
  return table;
}

}  // namespace

std::vector<std::string> FaultTexts(const FaultOptions& faults) {
  std::vector<std::string> texts;
  if (faults.delay.count() > 0 || faults.jitter.count() > 0)
    texts.push_back(
        "delay:" + std::to_string(faults.delay.count()) +
        (faults.jitter.count() > 0 ? "~" + std::to_string(faults.jitter.count()) : std::string()));
  if (faults.drop > 0) texts.push_back("drop:" + Decimal(faults.drop));
  if (faults.close > 0) texts.push_back("close:" + Decimal(faults.close));
  if (faults.split) texts.push_back("split:" + std::to_string(faults.split->count()));
  if (faults.garble > 0) texts.push_back("garble:" + Decimal(faults.garble));
  if (faults.duplicate > 0) texts.push_back("duplicate:" + Decimal(faults.duplicate));
  return texts;
}

LiveFaults::LiveFaults(const FaultOptions& initial) {
  std::vector<FaultRule> rules;
  for (std::string& text : FaultTexts(initial))
    rules.push_back(FaultRule{std::move(text), initial.kinds & FaultOptions::DefaultKinds()});
  if ((initial.kinds & FaultOptions::DefaultKinds()) == 0) rules.clear();
  Replace(std::move(rules));
}

void LiveFaults::Replace(std::vector<FaultRule> rules) {
  auto table = Compile(rules);
  std::lock_guard lock(lock_);
  rules_ = std::move(rules);
  table_ = std::move(table);
  version_.fetch_add(1, std::memory_order_release);
}

std::vector<FaultRule> LiveFaults::Rules() const {
  std::lock_guard lock(lock_);
  return rules_;
}

std::shared_ptr<const LiveFaults::Table> LiveFaults::Current() const {
  std::lock_guard lock(lock_);
  return table_;
}

}  // namespace zelnet::devsim
