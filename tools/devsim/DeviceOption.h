// The --device option: one more device behind the server, described in one value.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zelnet::devsim {

// What the command line says of one device; the first device's comes from --name, --hwid,
// --secret-env, --secret-file and --memory-file.
struct DeviceSetup {
  std::string name, hardwareId;
  std::string secretEnv;  // empty: ZELNET_DEVSIM_SECRET, as for the first device
  std::optional<std::string> secretFile, memoryPath;
};

// "name=NAME,hwid=HWID[,secret-env=VAR|secret-file=FILE][,memory-file=FILE]", the keys in any
// order, each once. Throws std::invalid_argument naming what is wrong.
DeviceSetup ParseDeviceOption(std::string_view text);

}  // namespace zelnet::devsim
