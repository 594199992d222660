// Loading and unloading the shared library as a plugin host would, with dlopen.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "include/ZelNetClient.h"
#include "tests/support/TestServer.h"

namespace {

using Connect = int32_t (*)(const char*, int32_t);

TEST(Load, EveryExportResolvesByName) {
  void* library = dlopen(ZELNET_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const char* name : {"ZelNetConnect",
                           "ZelNetDisConnect",
                           "ZelNetFind",
                           "ZelNetLogin",
                           "ZelNetGetHardwareID",
                           "ZelNetLogout",
                           "ZelNetRead",
                           "ZelNetWrite",
                           "ZelNetKeepAliveFd",
                           "ZelNetKeepAliveDispatch",
                           "ZelNetSessionOpen",
                           "ZelNetSessionClose",
                           "ZelNetSessionFind",
                           "ZelNetSessionLogin",
                           "ZelNetSessionLogout",
                           "ZelNetSessionGetHardwareID",
                           "ZelNetSessionRead",
                           "ZelNetSessionWrite",
                           "ZelNetSessionErrorText",
                           "ZelNetLastErrorText",
                           "ZelNetSetTraceHandler",
                           "ZelNetSessionSetTimeouts",
                           "ZelNetVersion"})
    EXPECT_NE(dlsym(library, name), nullptr) << name;
  // Nothing of the implementation leaks out.
  EXPECT_EQ(dlsym(library, "_ZN6zelnet12ActiveClientE"), nullptr);
  EXPECT_EQ(dlclose(library), 0);
}

TEST(Load, UnloadClosesTheConnectionWithoutNotice) {
  zelnet::test::TestServer server;
  void* library = dlopen(ZELNET_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto connect = reinterpret_cast<Connect>(dlsym(library, "ZelNetConnect"));
  ASSERT_EQ(connect("127.0.0.1", server.Port()), ZELNET_OK);
  ASSERT_EQ(dlclose(library), 0);
  EXPECT_TRUE(server.WaitForClose(5000));
  EXPECT_EQ(server.Frames().size(), 1u);  // the connect request, nothing after it
}

// dlclose with a session still open (the host's mistake): the keep-alive thread is stopped and
// joined before the code goes, and the session closed without notice, as the classic client is.
TEST(Load, UnloadWithASessionOpenStopsTheKeepAliveThread) {
  using SessionOpen = int32_t (*)(const char*, int32_t, void**);
  zelnet::test::TestServer server;
  void* library = dlopen(ZELNET_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto open = reinterpret_cast<SessionOpen>(dlsym(library, "ZelNetSessionOpen"));
  void* session = nullptr;
  ASSERT_EQ(open("127.0.0.1", server.Port(), &session), 0);
  ASSERT_EQ(dlclose(library), 0);
  EXPECT_TRUE(server.WaitForClose(5000));
  EXPECT_EQ(server.Frames().size(), 1u);
}

}  // namespace
