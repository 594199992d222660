#include "tools/devsim/DeviceOption.h"

#include <set>

namespace zelnet::devsim {

DeviceSetup ParseDeviceOption(std::string_view text) {
  const std::string given(text);
  const auto fail = [&](const std::string& why) {
    throw std::invalid_argument("--device '" + given + "': " + why +
                                " (wants name=NAME,hwid=HWID[,secret-env=VAR|secret-file=FILE]"
                                "[,memory-file=FILE])");
  };
  DeviceSetup setup;
  std::set<std::string, std::less<>> seen;
  bool hasName = false, hasHwid = false;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const auto equals = item.find('=');
    if (equals == std::string_view::npos) fail("'" + std::string(item) + "' is not KEY=VALUE");
    const std::string_view key = item.substr(0, equals);
    const std::string value(item.substr(equals + 1));
    if (!seen.insert(std::string(key)).second) fail("'" + std::string(key) + "' given twice");
    if (value.empty()) fail("'" + std::string(key) + "' is empty");
    if (key == "name") {
      setup.name = value;
      hasName = true;
    } else if (key == "hwid") {
      setup.hardwareId = value;
      hasHwid = true;
    } else if (key == "secret-env") {
      setup.secretEnv = value;
    } else if (key == "secret-file") {
      setup.secretFile = value;
    } else if (key == "memory-file") {
      setup.memoryPath = value;
    } else {
      fail("unknown key '" + std::string(key) + "'");
    }
  }
  if (!hasName || !hasHwid) fail("name and hwid are needed");
  if (!setup.secretEnv.empty() && setup.secretFile)
    fail("secret-env and secret-file exclude each other");
  return setup;
}

}  // namespace zelnet::devsim
