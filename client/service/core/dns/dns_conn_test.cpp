// The two forms in which the dispatcher hands hijacked flows to the DNS manager: the packet connection
// of a UDP flow and the framed stream of a TCP connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "client/service/common/owned.h"
#include "client/service/core/debug/task_counters.h"
#include "client/service/core/dns/dns_manager.h"
#include "client/service/core/dns/packet_conn.h"
#include "client/service/core/dns/pipe.h"
#include "client/service/core/dns/stream_conn.h"
#include "client/service/core/dns/testing/dns_packet_fixture.h"
#include "client/service/core/dns/testing/fake_dns_ports.h"
#include "client/service/core/dns/wire_codec.h"

namespace zelto::dns {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::MakeQuery;

// Bounds every wait of a test on a stream, so a fault fails the test instead of hanging it.
constexpr auto kBound = 5s;

// A manager whose upstream answers every A query with 192.0.2.80, and an event loop on two threads.
class DNSConnTest : public ::testing::Test {
 protected:
  DNSConnTest()
      : manager_(Config(), std::make_shared<testing::FakeRouteTable>(std::map<std::string, RouteTarget>{}),
                 pools_.threads()),
        work_(io_.get_executor()) {
    task_counters_.Emplace();
    manager_.SetDialer(std::make_shared<testing::ScriptedDialer>([](const ldns_pkt& query) {
      return testing::ToWire(*testing::ReplyTo(query, {FirstQuestion(query)->name + ". 60 IN A 192.0.2.80"}));
    }));
    for (auto& thread : threads_) thread = std::thread([this] { io_.run(); });
  }
  ~DNSConnTest() override {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  static ManagerConfig Config() {
    ManagerConfig config;
    config.DirectUpstreams = {{"scripted", "192.0.2.1:53"}};
    return config;
  }

  // Runs a coroutine on the loop; Wait gives its result.
  template <class T>
  std::future<std::optional<T>> Spawn(awaitable<T> task) {
    return boost::asio::co_spawn(io_, AsOptional(std::move(task)), boost::asio::use_future);
  }
  template <class T>
  T Run(awaitable<T> task) {
    return Spawn(std::move(task)).get().value();
  }
  // A future's value needs a default; our results have none.
  template <class T>
  static awaitable<std::optional<T>> AsOptional(awaitable<T> task) {
    co_return co_await std::move(task);
  }

  // The id of the next reply read from `conn` within the test's bound; -1 when none comes or it is
  // unreadable.
  int ReadReplyId(dnsPacketConn& conn) {
    std::vector<uint8_t> buffer(512);
    conn.SetReadDeadline(std::chrono::steady_clock::now() + kBound);
    common::Result<PacketRead> read = Run(conn.ReadFrom(buffer));
    if (!read) return -1;
    common::Result<PacketPtr> reply = UnpackMessage(std::span(buffer.data(), read->size));
    return reply ? ldns_pkt_id(reply->get()) : -1;
  }

  // Installed first and ended last, after every task that counts itself.
  common::OwnedModule<debug::TaskCounters> task_counters_;
  testing::CleanupPools pools_;
  DNSManager manager_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread threads_[2];
};

std::vector<uint8_t> QueryWire(const std::string& name, uint16_t id, ldns_rr_type type = LDNS_RR_TYPE_A) {
  return testing::ToWire(*MakeQuery(name, type, id));
}

std::vector<uint8_t> Framed(const std::vector<uint8_t>& message) {
  std::vector<uint8_t> frame = {static_cast<uint8_t>(message.size() >> 8),
                                static_cast<uint8_t>(message.size() & 0xff)};
  frame.insert(frame.end(), message.begin(), message.end());
  return frame;
}

// Reads one framed reply from the stream; nothing when the stream fails first.
awaitable<std::optional<std::pair<uint16_t, std::string>>> ReadFramedReply(addrWrappedConn& stream) {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> chunk(512);
  while (bytes.size() < 2 || bytes.size() < 2 + (static_cast<size_t>(bytes[0]) << 8 | bytes[1])) {
    common::Result<size_t> n = co_await stream.Read(chunk);
    if (!n) co_return std::nullopt;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  common::Result<PacketPtr> reply = UnpackMessage(std::span(bytes).subspan(2));
  if (!reply) co_return std::nullopt;
  co_return std::make_pair(ldns_pkt_id(reply->get()), FirstQuestion(**reply)->name);
}

TEST_F(DNSConnTest, QueriesWrittenBackToBackAreAnsweredInOrder) {
  auto stream = NewDNSPipeConnWithAddrs(manager_, io_.get_executor(), std::nullopt, std::nullopt);
  ASSERT_TRUE(stream);
  (*stream)->SetDeadline(std::chrono::steady_clock::now() + kBound);
  EXPECT_EQ((*stream)->RemoteAddr().address().to_string(), "198.18.0.2");
  EXPECT_EQ((*stream)->RemoteAddr().port(), 53);
  // An upstream query, a frame that is no DNS message (dropped), then a cached repeat and a noise query.
  std::vector<uint8_t> wire = Framed(QueryWire("first.test.", 1));
  for (const auto& message : {std::vector<uint8_t>{0xde, 0xad}, QueryWire("FIRST.test.", 2),
                              QueryWire("second.test.", 3, LDNS_RR_TYPE_AAAA)}) {
    const std::vector<uint8_t> frame = Framed(message);
    wire.insert(wire.end(), frame.begin(), frame.end());
  }
  auto replies = Run([&]() -> awaitable<std::vector<std::pair<uint16_t, std::string>>> {
    std::vector<std::pair<uint16_t, std::string>> got;
    common::Result<size_t> written = co_await (*stream)->Write(wire);
    if (!written) co_return got;
    for (int i = 0; i < 3; ++i) {
      auto reply = co_await ReadFramedReply(**stream);
      if (!reply) break;
      got.push_back(*reply);
    }
    co_return got;
  }());
  const std::vector<std::pair<uint16_t, std::string>> expected = {
      {1, "first.test"}, {2, "FIRST.test"}, {3, "second.test"}};
  EXPECT_EQ(replies, expected);
  (*stream)->Close();
}

// An upstream that holds its answers to names beginning "slow." (slow.test) until released, and tells
// which names it was asked.
// Shared with the dialer, which may outlive a failed test.
class HeldUpstream : public std::enable_shared_from_this<HeldUpstream> {
 public:
  testing::Responder Responder() {
    return [self = shared_from_this()](const ldns_pkt& query) {
      const std::string name = FirstQuestion(query)->name;
      {
        std::unique_lock lock(self->mu_);
        self->asked_.push_back(name);
        self->changed_.notify_all();
        if (name.starts_with("slow.")) self->changed_.wait_for(lock, kBound, [&] { return self->released_; });
      }
      return testing::ToWire(*testing::ReplyTo(query, {name + ". 60 IN A 192.0.2.80"}));
    };
  }
  bool WaitUntilAsked(const std::string& name) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kBound, [&] { return std::ranges::count(asked_, name) > 0; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> asked_;
  bool released_ = false;
};

// Queries of one connection resolve side by side: the miss behind a slow one is asked meanwhile, and the
// replies still leave in the order of the queries.
TEST_F(DNSConnTest, StreamResolvesQueriesSideBySideAndAnswersInOrder) {
  auto upstream = std::make_shared<HeldUpstream>();
  manager_.SetDialer(std::make_shared<testing::ScriptedDialer>(upstream->Responder()));
  auto stream = NewDNSPipeConnWithAddrs(manager_, io_.get_executor(), std::nullopt, std::nullopt);
  ASSERT_TRUE(stream);
  (*stream)->SetDeadline(std::chrono::steady_clock::now() + kBound);
  std::vector<uint8_t> wire = Framed(QueryWire("slow.test.", 1));
  const std::vector<uint8_t> second = Framed(QueryWire("fast.test.", 2));
  wire.insert(wire.end(), second.begin(), second.end());
  ASSERT_TRUE(Run((*stream)->Write(wire)));
  EXPECT_TRUE(upstream->WaitUntilAsked("fast.test")) << "the second query waited for the first";
  upstream->Release();
  auto replies = Run([&]() -> awaitable<std::vector<std::pair<uint16_t, std::string>>> {
    std::vector<std::pair<uint16_t, std::string>> got;
    for (int i = 0; i < 2; ++i) {
      auto reply = co_await ReadFramedReply(**stream);
      if (!reply) break;
      got.push_back(*reply);
    }
    co_return got;
  }());
  const std::vector<std::pair<uint16_t, std::string>> expected = {{1, "slow.test"}, {2, "fast.test"}};
  EXPECT_EQ(replies, expected);
  (*stream)->Close();
}

// True once `done` holds, polled until `bound` runs out.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = kBound) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A write waits for the other end to read it. Whichever end closes, a write already waiting returns
// at the close, not at its deadline (here none, so nothing else could end it). The loop runs on this
// thread, one step at a time, so the close always finds the write waiting.
TEST(PipeTest, WriteWaitingForAReadEndsWhenEitherEndCloses) {
  for (const bool writer_end_closes : {false, true}) {
    SCOPED_TRACE(writer_end_closes ? "the writer's end closes" : "the other end closes");
    boost::asio::io_context io;
    auto [writer, other] = MakePipe(io.get_executor());
    const std::vector<uint8_t> reply = {0, 1, 0xab};
    std::optional<common::Result<size_t>> written;
    auto write = [&]() -> awaitable<void> { written.emplace(co_await writer->Write(reply)); };
    boost::asio::co_spawn(io, write(), boost::asio::detached);
    io.poll();
    ASSERT_FALSE(written.has_value()) << "the write did not wait for a read";

    (writer_end_closes ? writer : other)->Close();
    const auto give_up = std::chrono::steady_clock::now() + kBound;
    while (!written && std::chrono::steady_clock::now() < give_up) io.run_one_for(100ms);
    ASSERT_TRUE(written.has_value()) << "the write outlived the close";
    ASSERT_FALSE(*written);
    EXPECT_EQ(written->error().Message(), "io: read/write on closed pipe");
  }
}

// A client that pipelines queries and hangs up before reading any reply: the connection's reader and
// writer end at the close, whether the reader was waiting for the next query (2 queries) or for room among
// kStreamQueriesUnderWay unanswered ones (33), and whether the writer was waiting for the first reply (held
// upstream) or for the client to read it (answered from the cache); each query's own task ends with its
// upstream exchange. The stream's own deadlines (5 s to write a reply, 10 s to read a query) are well past
// the wait after the close, so a task that hears of the close only at a deadline fails the test.
TEST_F(DNSConnTest, StreamClosedWithQueriesUnderWayEndsItsWork) {
  constexpr auto kEndsAtClose = 2s;
  static_assert(kEndsAtClose * 2 < kStreamWriteTimeout);
  struct Case {
    const char* label;  // also tells the rows' names apart, so none is answered from an earlier row
    uint64_t queries;
    std::string first;
    bool first_from_cache;  // its reply waits for the client to read it, or else it is held upstream
  };
  const Case cases[] = {
      {"writer-waits-for-the-reply", 2, "slow.test", false},
      {"reader-waits-for-room", kStreamQueriesUnderWay + 1, "slow.room.test", false},
      // The first row left slow.test in the cache.
      {"writer-waits-for-the-client", kStreamQueriesUnderWay + 1, "slow.test", true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    auto upstream = std::make_shared<HeldUpstream>();
    manager_.SetDialer(std::make_shared<testing::ScriptedDialer>(upstream->Responder()));
    auto stream = NewDNSPipeConnWithAddrs(manager_, io_.get_executor(), std::nullopt, std::nullopt);
    ASSERT_TRUE(stream);
    (*stream)->SetDeadline(std::chrono::steady_clock::now() + kBound);
    auto query_name = [&](uint64_t i) { return "q" + std::to_string(i) + "." + row.label + ".test"; };
    // The first reply is on its way to the writer, or held upstream, before the other queries come.
    const uint64_t hits_before = manager_.GetMetrics().CacheHits;
    ASSERT_TRUE(Run((*stream)->Write(Framed(QueryWire(row.first + ".", 0)))));
    ASSERT_TRUE(row.first_from_cache ? WaitUntil([&] {
      return manager_.GetMetrics().CacheHits > hits_before &&
             debug::GetCounts().count("dns.streamQuery") == 0;
    })
                                     : upstream->WaitUntilAsked(row.first));
    std::vector<uint8_t> wire;
    for (uint64_t i = 1; i < row.queries; ++i) {
      const std::vector<uint8_t> frame = Framed(QueryWire(query_name(i) + ".", i));
      wire.insert(wire.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(Run((*stream)->Write(wire)));
    // The last query read is under way: with 33, the reader now waits for room.
    const uint64_t last_read = std::min(row.queries, kStreamQueriesUnderWay) - 1;
    ASSERT_TRUE(upstream->WaitUntilAsked(query_name(last_read)));
    EXPECT_EQ(debug::GetCounts()["dns.streamConn"], 2) << "a reader and a writer";

    (*stream)->Close();
    EXPECT_TRUE(WaitUntil([] { return debug::GetCounts().count("dns.streamConn") == 0; }, kEndsAtClose))
        << "the connection's tasks outlived it: " << debug::GetCountsJSON();
    upstream->Release();
    EXPECT_TRUE(WaitUntil([] { return debug::GetCounts().empty(); }))
        << "work left after the held query ended: " << debug::GetCountsJSON();
  }
}

// A signed query is refused however it comes, in a UDP flow or a TCP connection, even for a name the cache
// holds: nothing is answered or asked upstream for it, and the query behind it is served.
TEST_F(DNSConnTest, SignedQueryIsRefusedOverUdpAndTcp) {
  auto dialer = std::make_shared<testing::ScriptedDialer>([](const ldns_pkt& query) {
    return testing::ToWire(*testing::ReplyTo(query, {FirstQuestion(query)->name + ". 60 IN A 192.0.2.80"}));
  });
  manager_.SetDialer(dialer);
  const std::vector<uint8_t> signed_query = testing::SignedQueryWire("signed.test.", 61);
  const boost::asio::ip::udp::endpoint to = manager_.virtualDNSAddr();
  auto conn = NewDNSPacketConnWithAddrs(manager_, io_.get_executor(), to);
  auto read_id = [&] { return ReadReplyId(*conn); };
  // Asked unsigned first, so the name is in the cache.
  ASSERT_TRUE(Run(conn->WriteTo(QueryWire("signed.test.", 60), to)));
  ASSERT_EQ(read_id(), 60);

  common::Result<size_t> over_udp = Run(conn->WriteTo(signed_query, to));
  ASSERT_FALSE(over_udp);
  EXPECT_EQ(over_udp.error().Message(), "unpack dns request: TSIG record");
  ASSERT_TRUE(Run(conn->WriteTo(QueryWire("after-udp.test.", 62), to)));
  EXPECT_EQ(read_id(), 62) << "the reply after the refused query is the next one's";

  auto stream = NewDNSPipeConnWithAddrs(manager_, io_.get_executor(), std::nullopt, std::nullopt);
  ASSERT_TRUE(stream);
  (*stream)->SetDeadline(std::chrono::steady_clock::now() + kBound);
  std::vector<uint8_t> wire = Framed(signed_query);
  const std::vector<uint8_t> next = Framed(QueryWire("after-tcp.test.", 63));
  wire.insert(wire.end(), next.begin(), next.end());
  ASSERT_TRUE(Run((*stream)->Write(wire)));
  auto over_tcp = Run(ReadFramedReply(**stream));
  ASSERT_TRUE(over_tcp.has_value());
  EXPECT_EQ(over_tcp->first, 63) << "the signed query was answered";
  (*stream)->Close();

  EXPECT_EQ(dialer->dials(), (std::vector<std::string>(3, "udp 192.0.2.1:53")))
      << "asked upstream: signed.test (unsigned), after-udp.test, after-tcp.test";
  EXPECT_EQ(manager_.GetMetrics().CacheHits, 0);
}

// The one slow test: waits past the 10 s read time-out.
TEST_F(DNSConnTest, IdleConnectionIsServedLaterAndOneCutInsideAFrameIsClosed) {
  auto idle = NewDNSPipeConnWithAddrs(manager_, io_.get_executor(), std::nullopt, std::nullopt);
  auto cut = NewDNSPipeConnWithAddrs(manager_, io_.get_executor(), std::nullopt, std::nullopt);
  ASSERT_TRUE(idle && cut);
  const std::vector<uint8_t> frame = Framed(QueryWire("late.test.", 11));
  const std::vector<uint8_t> half(frame.begin(), frame.begin() + 5);
  ASSERT_TRUE(Run((*cut)->Write(half)));

  std::this_thread::sleep_for(kStreamReadTimeout + 1s);

  (*idle)->SetDeadline(std::chrono::steady_clock::now() + kBound);
  auto late = Run([&]() -> awaitable<std::optional<std::pair<uint16_t, std::string>>> {
    common::Result<size_t> written = co_await (*idle)->Write(frame);
    if (!written) co_return std::nullopt;
    co_return co_await ReadFramedReply(**idle);
  }());
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->first, 11);

  uint8_t byte = 0;
  (*cut)->SetReadDeadline(std::chrono::steady_clock::now() + kBound);
  common::Result<size_t> after_cut = Run((*cut)->Read(std::span(&byte, 1)));
  ASSERT_FALSE(after_cut);
  EXPECT_TRUE(IsEndOfStream(after_cut.error())) << after_cut.error().Message();
}

TEST_F(DNSConnTest, PacketConnectionAnswersEachQueryOnce) {
  auto conn = NewDNSPacketConnWithAddrs(manager_, io_.get_executor(), manager_.virtualDNSAddr());
  EXPECT_EQ(conn->LocalAddr(),
            boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("198.18.0.2"), 53));
  const boost::asio::ip::udp::endpoint to(boost::asio::ip::make_address("198.18.0.2"), 53);
  const std::vector<uint8_t> first = QueryWire("one.test.", 21);
  const std::vector<uint8_t> second = QueryWire("two.test.", 22, LDNS_RR_TYPE_PTR);
  common::Result<size_t> written = Run(conn->WriteTo(first, to));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, first.size());
  // Written while the first reply may still wait to be read; each reply leaves as it is ready.
  auto pending = Spawn(conn->WriteTo(second, to));

  std::vector<uint8_t> buffer(65535);
  std::vector<uint16_t> ids;
  for (int i = 0; i < 2; ++i) {
    common::Result<PacketRead> read = Run(conn->ReadFrom(buffer));
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(read->addr, to);
    common::Result<PacketPtr> reply = UnpackMessage(std::span(buffer.data(), read->size));
    ASSERT_TRUE(reply);
    ids.push_back(ldns_pkt_id(reply->get()));
  }
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<uint16_t>{21, 22}));
  common::Result<size_t> second_written = pending.get().value();
  ASSERT_TRUE(second_written);

  common::Result<size_t> garbage = Run(conn->WriteTo(std::vector<uint8_t>{1, 2, 3}, to));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().Message().rfind("unpack dns request: ", 0), 0u) << garbage.error().Message();
}

// A repeat served from the cache in packed form reads as the first reply under the asker's id and
// spelling (the answer's owner, written as a pointer to the question, takes it too); the upstream was
// asked once.
TEST_F(DNSConnTest, PacketConnectionRepeatIsTheCachedReplyUnderTheAskersIdAndSpelling) {
  auto conn = NewDNSPacketConnWithAddrs(manager_, io_.get_executor(), manager_.virtualDNSAddr());
  std::vector<uint8_t> buffer(512);
  std::vector<PacketPtr> replies;
  for (const auto& [name, id] : {std::pair{"host.test.", 41}, std::pair{"hOSt.TeST.", 42}}) {
    ASSERT_TRUE(Run(conn->WriteTo(QueryWire(name, id), manager_.virtualDNSAddr())));
    common::Result<PacketRead> read = Run(conn->ReadFrom(buffer));
    ASSERT_TRUE(read) << read.error().Message();
    common::Result<PacketPtr> reply = UnpackMessage(std::span(buffer.data(), read->size));
    ASSERT_TRUE(reply);
    EXPECT_EQ(ldns_pkt_id(reply->get()), id);
    EXPECT_EQ(FirstQuestion(**reply)->name + ".", name);
    replies.push_back(std::move(*reply));
  }
  char* first = ldns_rr_list2str(ldns_pkt_answer(replies[0].get()));
  char* repeat = ldns_rr_list2str(ldns_pkt_answer(replies[1].get()));
  EXPECT_STRCASEEQ(repeat, first);
  std::free(first);
  std::free(repeat);
  EXPECT_EQ(manager_.GetMetrics().CacheHits, 1);
  EXPECT_EQ(manager_.GetMetrics().UpstreamQueries, 1);
}

// A cache hit written right behind a miss on one flow is answered before the miss, which is answered
// once its upstream is.
TEST_F(DNSConnTest, PacketConnectionAnswersAHitBeforeTheMissAheadOfIt) {
  auto upstream = std::make_shared<HeldUpstream>();
  manager_.SetDialer(std::make_shared<testing::ScriptedDialer>(upstream->Responder()));
  auto conn = NewDNSPacketConnWithAddrs(manager_, io_.get_executor(), manager_.virtualDNSAddr());
  const boost::asio::ip::udp::endpoint to = manager_.virtualDNSAddr();
  auto read_id = [&] { return ReadReplyId(*conn); };
  ASSERT_TRUE(Run(conn->WriteTo(QueryWire("cached.test.", 1), to)));
  ASSERT_EQ(read_id(), 1);

  ASSERT_TRUE(Run(conn->WriteTo(QueryWire("slow.test.", 2), to)));
  ASSERT_TRUE(Run(conn->WriteTo(QueryWire("cached.test.", 3), to)));
  EXPECT_EQ(read_id(), 3);
  upstream->Release();
  EXPECT_EQ(read_id(), 2);
  EXPECT_EQ(manager_.GetMetrics().CacheHits, 1);
}

TEST_F(DNSConnTest, PacketConnectionReadEndsAtTheDeadlineOrAtClose) {
  auto conn = NewDNSPacketConnWithAddrs(manager_, io_.get_executor(), manager_.virtualDNSAddr());
  std::vector<uint8_t> buffer(512);
  conn->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  common::Result<PacketRead> timed_out = Run(conn->ReadFrom(buffer));
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().IsTimeout());

  conn->SetReadDeadline(kNoDeadline);
  auto waiting = Spawn(conn->ReadFrom(buffer));
  conn->Close();
  conn->Close();
  common::Result<PacketRead> closed = waiting.get().value();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(IsEndOfStream(closed.error()));
  common::Result<size_t> write_after = Run(conn->WriteTo(QueryWire("x.test.", 1), manager_.virtualDNSAddr()));
  ASSERT_FALSE(write_after);
  EXPECT_TRUE(IsEndOfStream(write_after.error()));
}

// A hijacked flow's relay waits for a reply before it takes a read buffer: the wait leaves the reply for
// the read and ends as a read does, at the deadline or at close.
TEST_F(DNSConnTest, PacketConnectionWaitsForAReplyWithoutTakingIt) {
  auto conn = NewDNSPacketConnWithAddrs(manager_, io_.get_executor(), manager_.virtualDNSAddr());
  conn->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  common::Status timed_out = Run(conn->WaitReadable());
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(timed_out.error().IsTimeout());

  conn->SetReadDeadline(kNoDeadline);
  auto waiting = Spawn(conn->WaitReadable());
  ASSERT_TRUE(Run(conn->WriteTo(QueryWire("wait.test.", 51), manager_.virtualDNSAddr())));
  ASSERT_EQ(waiting.wait_for(kBound), std::future_status::ready);
  ASSERT_TRUE(waiting.get().value().ok());
  ASSERT_TRUE(Run(conn->WaitReadable()).ok()) << "the reply is still there";
  std::vector<uint8_t> buffer(512);
  common::Result<PacketRead> read = Run(conn->ReadFrom(buffer));
  ASSERT_TRUE(read) << read.error().Message();
  common::Result<PacketPtr> reply = UnpackMessage(std::span(buffer.data(), read->size));
  ASSERT_TRUE(reply);
  EXPECT_EQ(ldns_pkt_id(reply->get()), 51);

  auto closing = Spawn(conn->WaitReadable());
  conn->Close();
  ASSERT_EQ(closing.wait_for(kBound), std::future_status::ready);
  common::Status closed = closing.get().value();
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(IsEndOfStream(closed.error()));
}

}  // namespace
}  // namespace zelto::dns
