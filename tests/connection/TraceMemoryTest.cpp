// What setting the trace handler costs in memory: a host that sets and clears it for ever holds
// no more memory for it, and events running on other threads meanwhile each reach a handler that
// was set (never freed memory: the address sanitizer would say).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "ZelNetClient.h"
#include "tests/support/TestServer.h"

// Every allocation of the program counted, the library's included (it is linked in statically).
namespace {
std::atomic<long> liveAllocations{0};
}

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  liveAllocations.fetch_add(1, std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  liveAllocations.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

void ZELNET_CALL First(void* user, ZelNetSession*, int32_t, const char*) {
  static_cast<std::atomic<int>*>(user)->fetch_add(1);
}
void ZELNET_CALL Second(void* user, ZelNetSession*, int32_t, const char*) {
  static_cast<std::atomic<int>*>(user)->fetch_add(1);
}

TEST(TraceMemory, AMillionSetsAndClearsHoldNoMoreMemory) {
  std::atomic<int> calls{0};
  ZelNetSetTraceHandler(First, &calls);  // the first record made
  ZelNetSetTraceHandler(nullptr, nullptr);
  const long before = liveAllocations.load();
  for (int i = 0; i < 1000000; ++i) {
    ASSERT_EQ(ZelNetSetTraceHandler(i % 2 ? First : Second, &calls), ZELNET_OK);
    ASSERT_EQ(ZelNetSetTraceHandler(nullptr, nullptr), ZELNET_OK);
  }
  EXPECT_LT(liveAllocations.load() - before, 16);
}

TEST(TraceMemory, HandlersChangeWhileEventsRunOnOtherThreads) {
  zelnet::test::TestServer server;
  ZelNetSession* sessions[2] = {};
  for (auto*& s : sessions) ASSERT_EQ(ZelNetSessionOpen("127.0.0.1", server.Port(), &s), ZELNET_OK);
  std::atomic<int> first{0}, second{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (auto* s : sessions) {
    callers.emplace_back([&, s] {
      while (!stop.load()) EXPECT_EQ(ZelNetSessionFind(s, "x"), ZELNET_OK);
    });
  }
  // At least 20,000 changes, and on until each handler has been called (10 s at most).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int i = 0; i < 20000 || first.load() == 0 || second.load() == 0; ++i) {
    ZelNetSetTraceHandler(i % 2 ? First : Second, i % 2 ? &first : &second);
    if (i % 3 == 0) ZelNetSetTraceHandler(nullptr, nullptr);
    if (std::chrono::steady_clock::now() > until) break;
  }
  stop.store(true);
  for (auto& t : callers) t.join();
  ZelNetSetTraceHandler(nullptr, nullptr);
  EXPECT_GT(first.load(), 0);
  EXPECT_GT(second.load(), 0);
  for (auto* s : sessions) EXPECT_EQ(ZelNetSessionClose(s), ZELNET_OK);
}

}  // namespace
