// A plugin host: it loads the library at run time, uses it, unloads it (dlclose, FreeLibrary)
// with tracing on and the library still in use, and ends. Passes when it exits with status 0
// within the test's time limit.
//
//   unload-connected   a handler set and a classic connection open when the library goes
//   unload-sessions    the same with two sessions left open, one opened before the handler
#include <cstdio>
#include <string>

#include "ZelNetClient.h"
#include "tests/exit/Loaded.h"
#include "tests/support/TestServer.h"

namespace {

// Never destroyed: its threads run until the process ends (and a global keeps it reachable for
// the leak checker).
zelnet::test::TestServer* server = nullptr;

int traced = 0;

void ZELNET_CALL OnTrace(void*, ZelNetSession*, int32_t, const char*) { ++traced; }

template <typename F>
F Find(void* library, const char* name) {
  auto* f = reinterpret_cast<F>(zelnet::test::ZelNetSymbol(library, name));
  if (f == nullptr) std::fprintf(stderr, "no %s\n", name);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: exit_load_host SCENARIO\n");
    return 2;
  }
  const std::string scenario = argv[1];
  server = new zelnet::test::TestServer();
  void* library = zelnet::test::LoadZelNet();
  if (library == nullptr) return 3;
  auto setTrace = Find<decltype(&ZelNetSetTraceHandler)>(library, "ZelNetSetTraceHandler");
  auto connect = Find<decltype(&ZelNetConnect)>(library, "ZelNetConnect");
  auto open = Find<decltype(&ZelNetSessionOpen)>(library, "ZelNetSessionOpen");
  auto find = Find<decltype(&ZelNetSessionFind)>(library, "ZelNetSessionFind");
  if (setTrace == nullptr || connect == nullptr || open == nullptr || find == nullptr) return 3;
  ZelNetSession* first = nullptr;
  ZelNetSession* second = nullptr;
  if (scenario == "unload-sessions" && open("127.0.0.1", server->Port(), &first) != ZELNET_OK)
    return 3;
  setTrace(OnTrace, nullptr);
  if (connect("127.0.0.1", server->Port()) != ZELNET_OK) return 3;
  if (scenario == "unload-sessions") {
    if (open("127.0.0.1", server->Port(), &second) != ZELNET_OK) return 3;
    if (find(first, "x") != ZELNET_OK || find(second, "x") != ZELNET_OK) return 3;
  } else if (scenario != "unload-connected") {
    std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
    return 2;
  }
  if (!zelnet::test::UnloadZelNet(library)) return 3;
  return 0;
}
