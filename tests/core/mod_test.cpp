#include "util/mod.h"

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/channel.h"

namespace quarvex::util {
namespace {

using namespace std::chrono_literals;

// Reads the name the kernel holds for a thread of this process. The entry exists only while that
// thread lives; if it cannot be opened, the result is an empty string.
std::string thread_comm(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

TEST(SpawnNamedThreadTest, LongNamesAreCutForTheOs) {
  struct Case {
    std::string name, comm;
  };
  // Linux keeps 15 bytes of a thread name. "rpc-requests-123" has 16, so it loses its last digit
  // and shows the same name as "rpc-requests-12".
  const Case cases[] = {
      {"rpc", "rpc"},
      {"precache-15", "precache-15"},
      {"rpc-requests-12", "rpc-requests-12"},
      {"rpc-requests-123", "rpc-requests-12"},
      {"a-very-long-thread-name-indeed", "a-very-long-thr"},
  };
  for (const auto& c : cases) {
    std::string seen;
    // The name is read on the new thread itself, while its entry surely exists, and join makes the
    // write to seen visible here.
    spawn_named_thread(c.name, [&] { seen = thread_comm(gettid()); }).join();
    EXPECT_EQ(seen, c.comm);
  }
}

TEST(SpawnNamedThreadDeathTest, ZeroByteInNameIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The length argument keeps the zero byte inside the name.
  EXPECT_DEATH(spawn_named_thread(std::string("a\0b", 3), [] {}).join(), "invalid thread name");
}

TEST(SocketAddrTest, Forms) {
  struct Case {
    std::string text, shown;
  };
  // An empty second text marks input that must be refused, such as a host name, a missing port, a
  // zone id or an IPv6 address without brackets. A plus sign before the port is accepted and not
  // printed back.
  const Case cases[] = {
      {"127.0.0.1:8332", "127.0.0.1:8332"}, {"10.0.0.1:+1", "10.0.0.1:1"},
      {"[::]:0", "[::]:0"},                 {"[::ffff:1.2.3.4]:9", "[::ffff:1.2.3.4]:9"},
      {"1.2.3:80", ""},                     {"1.2.3.4:80x", ""},
      {"[::1%eth0]:1", ""},                 {"::1:80", ""},
      {"localhost:80", ""},                 {"1.2.3.4", ""},
  };
  for (const auto& c : cases) {
    auto a = SocketAddr::parse_literal(c.text);
    if (c.shown.empty()) {
      EXPECT_FALSE(a) << c.text;
    } else {
      ASSERT_TRUE(a) << c.text;
      EXPECT_EQ(a->to_string(), c.shown);
    }
  }
  EXPECT_EQ(*SocketAddr::parse_literal("1.2.3.4:5"), *SocketAddr::parse_literal("1.2.3.4:+5"));
  EXPECT_FALSE(*SocketAddr::parse_literal("1.2.3.4:5") == *SocketAddr::parse_literal("1.2.3.4:6"));
}

TEST(SaltTest, FreshHexEachTime) {
  // 64 lowercase hex digits, which is 32 bytes.
  std::regex hex("[0-9a-f]{64}");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string s = generate_salt();
    EXPECT_TRUE(std::regex_match(s, hex)) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 20u);
  Salt salt;
  // A std::string copy, so it keeps the old text when rotate replaces the salt.
  std::string before = salt.get();
  salt.rotate();
  EXPECT_NE(salt.get(), before);
  EXPECT_TRUE(std::regex_match(salt.get(), hex));
}

TEST(ChannelTest, UnboundedKeepsOrderAndReportsDisconnection) {
  auto ch = Channel<int>::unbounded();
  auto rx = ch.receiver();
  {
    auto tx = ch.sender();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i).ok());  // never blocks
    auto tx2 = tx;  // a clone counts as a sender of its own
  }
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(rx.recv(), i);
  // Every sender gone and the queue empty: disconnected, not blocked.
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Disconnected);
}

TEST(ChannelTest, SendFailsOnceTheReceiverIsGone) {
  auto ch = Channel<std::string>::unbounded();
  auto tx = ch.sender();
  { auto rx = ch.receiver(); }
  // The only receiver was created and destroyed just above. An unbounded send never waits for
  // room, but it still fails when nobody can receive.
  Status s = tx.send("lost");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display(), "sending on a disconnected channel");
}

TEST(ChannelTest, TimeoutsAndTryRecv) {
  auto ch = Channel<int>::unbounded();
  auto tx = ch.sender();
  auto rx = ch.receiver();
  // While a sender lives, an empty queue is reported as Timeout even by try_recv, which does not
  // wait; Disconnected means that no more messages can come.
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Timeout);
  EXPECT_EQ(rx.recv_timeout(20ms).status, RecvStatus::Timeout);
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(tx.send(9).ok());
  });
  // The 30 s are only an upper limit: the message sent after about 50 ms ends the wait.
  auto r = rx.recv_timeout(30s);
  t.join();
  ASSERT_EQ(r.status, RecvStatus::Ok);
  EXPECT_EQ(*r.value, 9);
}

TEST(ChannelTest, BoundedSendWaitsForRoom) {
  auto ch = Channel<int>::bounded(1);
  auto tx = ch.sender();
  auto rx = ch.receiver();
  ASSERT_TRUE(tx.send(1).ok());
  std::atomic<bool> second_sent{false};
  std::thread t([&] {
    ASSERT_TRUE(tx.send(2).ok());
    second_sent = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(second_sent.load());  // still blocked on the full slot
  // Taking 1 frees the single slot, which lets the blocked send of 2 finish; the second recv waits
  // for it if need be.
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  t.join();
  EXPECT_TRUE(second_sent.load());

  // A sender blocked on a full channel is released with an error when the
  // receiver goes away.
  ASSERT_TRUE(tx.send(3).ok());
  Status blocked;
  // The slot still holds 3, so this send has to wait. Moving rx into a scoped Receiver then
  // destroys the receiving side while it waits.
  std::thread t2([&] { blocked = tx.send(4); });
  std::this_thread::sleep_for(50ms);
  { Receiver<int> gone = std::move(rx); }
  t2.join();
  EXPECT_FALSE(blocked.ok());
}

TEST(ChannelTest, WaitReadyBlocksWhileFullWithoutSending) {
  auto ch = Channel<int>::bounded(1);
  auto tx = ch.sender();
  auto rx = ch.receiver();
  EXPECT_TRUE(tx.wait_ready());  // empty: at once
  ASSERT_TRUE(tx.send(1).ok());
  // A waiter and a blocked send together: taking the one message must
  // wake both, and only the send fills the slot.
  std::atomic<bool> ready{false};
  std::thread waiter([&] { ready = tx.wait_ready(); });
  std::thread sender([&] { ASSERT_TRUE(tx.send(2).ok()); });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(ready.load());
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  sender.join();
  waiter.join();
  EXPECT_TRUE(ready.load());
  auto r = rx.try_recv();
  EXPECT_EQ(r.status, RecvStatus::Timeout);  // waiting sent nothing

  // With the channel full, the waiter is released with false when the
  // receiver goes away.
  ASSERT_TRUE(tx.send(3).ok());
  // Three states are needed: -1 while the call has not returned, then 1 or 0 for its answer. A
  // plain bool could not tell a blocked waiter from one that returned false.
  std::atomic<int> result{-1};
  std::thread t([&] { result = tx.wait_ready() ? 1 : 0; });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(result.load(), -1);
  { Receiver<int> gone = std::move(rx); }
  t.join();
  EXPECT_EQ(result.load(), 0);
}

TEST(ChannelTest, ManyProducersOneConsumer) {
  auto ch = Channel<std::pair<int, int>>::unbounded();
  auto rx = ch.receiver();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    // The capture makes a sender for each thread to own, and copies p before the loop changes it.
    producers.emplace_back([tx = ch.sender(), p] {
      for (int i = 0; i < 5000; ++i) ASSERT_TRUE(tx.send({p, i}).ok());
    });
  }
  std::vector<int> next(4, 0);
  // Four producers send 5000 messages each, 20000 in all. They can be joined after the receiving
  // loop because unbounded sends need no room.
  for (int n = 0; n < 20000; ++n) {
    auto m = rx.recv();
    ASSERT_TRUE(m);
    // The slot for each producer holds the number due from it next. Producers may interleave
    // freely, but the numbers of one must arrive as 0, 1, 2 and so on.
    EXPECT_EQ(m->second, next[m->first]++);  // per-sender order holds
  }
  for (auto& t : producers) t.join();
}

TEST(Processors, CountsTheAffinityMaskNotTheMachine) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(processors(), static_cast<unsigned>(CPU_COUNT(&all)));
  // Pinned to one of them, as under `taskset -c N`.
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned pinned = processors();
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(pinned, 1u);
}

// The arenas glibc's allocator has made so far, from its own report.
int malloc_arenas() {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  if (out == nullptr || ::malloc_info(0, out) != 0) return -1;
  std::fclose(out);
  const std::string report(text, size);
  std::free(text);
  int heaps = 0;
  for (size_t at = report.find("<heap nr="); at != std::string::npos;
       at = report.find("<heap nr=", at + 1)) {
    ++heaps;
  }
  return heaps;
}

// In a process of its own, so that no test before it made arenas: starts
// four threads per processor that each allocate while all are alive, and
// ends with status 0 when the allocator made at most one arena per
// processor, 1 when it made more.
[[noreturn]] void allocate_on_many_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) std::_Exit(2);
  const int cpus = CPU_COUNT(&set);
  const int threads = 4 * cpus;
  std::latch all_allocated(threads);
  std::latch counted(1);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      std::vector<char> held(4096, 'x');
      all_allocated.count_down();
      counted.wait();
    });
  }
  all_allocated.wait();
  const int arenas = malloc_arenas();
  counted.count_down();
  for (auto& t : pool) t.join();
  std::_Exit(arenas >= 1 && arenas <= cpus ? 0 : 1);
}

TEST(MallocArenasDeathTest, AtMostOnePerProcessorUnlessTheEnvironmentSetsTheLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators replace glibc's";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        limit_malloc_arenas();
        allocate_on_many_threads();
      },
      testing::ExitedWithCode(0), "");
  // An operator's own limit, read by glibc at start, is left in force:
  // here the one glibc read is its default of eight per processor.
  EXPECT_EXIT(
      {
        ::setenv("MALLOC_ARENA_MAX", "64", 1);
        limit_malloc_arenas();
        allocate_on_many_threads();
      },
      testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace quarvex::util
