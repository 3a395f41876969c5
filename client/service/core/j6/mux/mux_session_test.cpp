#include "client/service/core/j6/mux/mux_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <random>

#include "client/service/core/j6/multipath/multipath_net_conn.h"
#include "client/service/core/j6/mux/mux_stream.h"
#include "client/service/core/j6/net_error.h"
#include "client/service/core/j6/testing/mux_fixture.h"
#include "client/service/core/j6/testing/mux_test_wire.h"

namespace zelto::j6 {

struct MuxSessionTestAccess {
  static void SetLastStreamID(MuxSession& session, std::uint32_t id) {
    std::lock_guard lock(session.id_mu_);
    session.next_stream_id_ = id;
  }
  static std::int64_t Bucket(const MuxSession& session) { return session.bucket_.load(); }
  static std::size_t WaitingSenders(const MuxSession& session) { return session.send_queue_.Waiting(); }
  static std::size_t QueuedFrames(const MuxSession& session) { return session.send_queue_.Queued(); }
};

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Bytes;
using testing::Frame;
using testing::FrameServer;
using testing::Text;
using StreamPtr = std::shared_ptr<MuxStream>;

class MuxSessionTest : public testing::MuxFixture {
 protected:
  Frame NextFrame(FrameServer& server) {
    auto frame = Await(Start([&server] { return server.ReadFrame(); }));
    EXPECT_TRUE(frame.ok());
    return frame.ok() ? *frame : Frame{};
  }
  void Send(FrameServer& server, std::vector<std::byte> frame) {
    auto sent = Await(Start([&server, frame] { return server.SendRaw(frame); }));
    ASSERT_TRUE(sent.ok());
  }
  // `base` with a receive budget of `bytes`.
  static MuxConfig WithReceiveBuffer(MuxConfig base, std::size_t bytes) {
    base.max_receive_buffer = bytes;
    base.max_stream_buffer = bytes;
    return base;
  }
  // A stream of a session over a multipath connection with one fake path.
  std::pair<std::shared_ptr<testing::FakePath>, StreamPtr> OpenOverOnePath() {
    auto conn = NewConn({WithPathMaxAge(0s)});
    auto path = NewPath(0);
    if (!conn->AddPath(path)) return {path, nullptr};
    return {path, Open(NewSession(MultipathNetConn(conn)))};
  }
  // Waits until the keep-alive task has looked at the clock again.
  void LetKeepAliveRun(const testing::ManualClock& clock) {
    const int before = clock.WaitsRequested();
    EXPECT_TRUE(Eventually([&] { return clock.WaitsRequested() >= before + 2; }));
  }
};

TEST_F(MuxSessionTest, StreamIdsAreOddFromThreeAndRestartInANewSession) {
  for (std::uint32_t seed : {1u, 2u}) {
    auto wire = testing::NewNoisyWire(seed);
    FrameServer server(wire.server);
    auto session = NewSession(wire.client);
    for (std::uint32_t want : {3u, 5u, 7u}) {
      ASSERT_NE(Open(session), nullptr);
      const Frame syn = NextFrame(server);
      EXPECT_EQ(syn.header, (FrameHeader{1, 0, 0, want}));
    }
    EXPECT_EQ(session->NumStreams(), 3);
  }
}

TEST_F(MuxSessionTest, ParallelOpensSendTheirSynsInIdOrder) {
  auto wire = testing::NewNoisyWire(3);
  FrameServer server(wire.server);
  MuxConfig config;
  config.send_queue_capacity = 1;  // the openers wait for a place and race for it when one frees
  auto session = NewSession(wire.client, config);
  constexpr int kOpens = 200;
  std::vector<std::future<common::Result<StreamPtr>>> opens;
  for (int i = 0; i < kOpens; ++i) opens.push_back(Start([session] { return session->OpenStream(); }));
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < kOpens; ++i) ids.push_back(NextFrame(server).header.sid);
  for (auto& open : opens) ASSERT_TRUE(Await(std::move(open)).ok());
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(ids.front(), 3u);
  EXPECT_EQ(ids.back(), 3u + 2 * (kOpens - 1));
}

TEST_F(MuxSessionTest, OpeningFailsForGoodOnceTheIdsRunOut) {
  auto wire = testing::NewNoisyWire(1);
  auto session = NewSession(wire.client);
  MuxSessionTestAccess::SetLastStreamID(*session, 4294967293u);
  auto last = Open(session);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->ID(), 4294967295u);
  for (int i = 0; i < 2; ++i) {
    auto next = Await(Start([session] { return session->OpenStream(); }));
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error().Message(), "stream id overflows, should start a new connection");
  }
}

// Over the multipath connection every frame is one message of a path.
TEST_F(MuxSessionTest, WritesAreCutIntoFramesOfAtMost32768BytesEachInItsOwnMessage) {
  struct Case {
    std::size_t write;
    std::vector<std::size_t> frames;
  };
  const std::vector<Case> cases = {
      {40000, {32768, 7232}}, {32768, {32768}}, {65537, {32768, 32768, 1}}, {1, {1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.write);
    const auto [path, opened] = OpenOverOnePath();
    const StreamPtr stream = opened;
    ASSERT_NE(stream, nullptr);
    const std::vector<std::byte> data(c.write, std::byte{0x5a});
    auto written = Await(Start([stream, &data] { return stream->Write(data); }));
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written, c.write);

    const auto messages = path->Written();
    ASSERT_EQ(messages.size(), 1 + c.frames.size());  // the SYN first
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      const std::string& message = messages[i + 1];
      ASSERT_EQ(message.size(), kFrameHeaderSize + c.frames[i]);
      const auto header = DecodeFrameHeader(std::span<const std::byte, kFrameHeaderSize>(
          reinterpret_cast<const std::byte*>(message.data()), kFrameHeaderSize));
      EXPECT_EQ(header, (FrameHeader{1, 2, static_cast<std::uint16_t>(c.frames[i]), 3}));
    }
  }
}

// The multipath connection hands the session whole messages: a frame alone in its message goes on in that
// message's buffer (a unit with the header before its data), others are copied; the stream reads the same
// either way.
TEST_F(MuxSessionTest, FramesReachTheStreamIntactHoweverMessagesCutThem) {
  const auto psh = [](std::string_view payload) {
    return Text(EncodeFrame(MuxCmd::kPSH, 3, Bytes(payload)));
  };
  const std::string two = psh("abcdefghijkl") + psh("mnopqrstuvwxyz");
  const std::string x1000 = psh(std::string(1000, 'x'));
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    std::vector<std::string> reads;
  };
  const std::vector<Case> cases = {
      {"one frame per message",
       {psh("abcdefghijkl"), psh("mnopqrstuvwxyz")},
       {"abcdefghijkl", "mnopqrstuvwxyz"}},
      {"two frames in one message", {two}, {"abcdefghijkl", "mnopqrstuvwxyz"}},
      {"the rest of a frame and a whole one",
       {two.substr(0, 10), two.substr(10)},
       {"abcdefghijkl", "mnopqrstuvwxyz"}},
      {"a header alone, then its payload", {psh("hij").substr(0, 8), "hij"}, {"hij"}},
      {"a frame over three messages",
       {x1000.substr(0, 5), x1000.substr(5, 500), x1000.substr(505)},
       {std::string(1000, 'x')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [path, opened] = OpenOverOnePath();
    const StreamPtr stream = opened;
    ASSERT_NE(stream, nullptr);
    for (const auto& m : c.messages) path->Deliver(m);
    for (const auto& want : c.reads) EXPECT_EQ(ReadOnce(stream), want);
  }

  // A frame read in part, then the rest whole.
  const auto [path, opened] = OpenOverOnePath();
  const StreamPtr stream = opened;
  ASSERT_NE(stream, nullptr);
  path->Deliver(psh("klmnopqrstuv"));
  auto part = Await(Start([stream]() -> asio::awaitable<common::Result<std::string>> {
    std::vector<std::byte> buffer(2);
    auto n = co_await stream->Read(buffer);
    if (!n.ok()) co_return n.error();
    co_return Text(std::span(buffer).first(*n));
  }));
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(*part, "kl");
  auto rest = Await(Start([stream] { return stream->ReadUnit(); }));
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(Text(*rest), "mnopqrstuv");
}

// Many streams at once over a wire that cuts reads at random points, against an echoing server.
TEST_F(MuxSessionTest, ManyStreamsEchoIntactOverANoisyWire) {
  struct Case {
    std::uint32_t seed;
    int streams;
    std::size_t bytes;
  };
  for (const Case& c : {Case{7, 50, 1 << 20}, Case{8, 8, 100000}, Case{9, 3, 70001}}) {
    SCOPED_TRACE(c.seed);
    auto wire = testing::NewNoisyWire(c.seed);
    auto server = std::make_shared<FrameServer>(wire.server);
    auto echo = Start([server] { return server->Echo(); });
    MuxConfig config;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The in-memory peer shares two threads with a hundred tasks: under a sanitizer on a loaded machine it
    // can fall silent for longer than the keep-alive timeout. The data is what this checks.
    config.keep_alive_timeout = testing::kPatience;
#endif
    auto session = NewSession(wire.client, config);
    std::vector<std::future<common::Result<bool>>> results;
    for (int i = 0; i < c.streams; ++i) {
      results.push_back(Start([session, i, c]() -> asio::awaitable<common::Result<bool>> {
        auto stream = co_await session->OpenStream();
        if (!stream.ok()) co_return stream.error();
        co_return co_await testing::EchoMatches(*stream, c.bytes,
                                                c.seed * 1000 + static_cast<std::uint32_t>(i), 90000);
      }));
    }
    int matching = 0;
    for (auto& result : results) {
      auto r = Await(std::move(result));
      ASSERT_TRUE(r.ok()) << r.error().Message();
      matching += *r ? 1 : 0;
    }
    EXPECT_EQ(matching, c.streams);
    EXPECT_TRUE(Eventually([&] { return session->NumStreams() == 0; }));
    // A closed stream is forgotten before its FIN crosses the wire; the server must have it before the wire
    // ends.
    EXPECT_TRUE(Eventually([&] { return server->FinsSeen() == c.streams; }));
    (void)wire.server->Close();
    auto seen = Await(std::move(echo));
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](auto& h) { return h.cmd == 1; }), c.streams);
  }
}

// What the server sends after stream 3 is open, and what the stream's reads then give.
TEST_F(MuxSessionTest, ReceivedFramesReachTheStreamOneUnitPerRead) {
  auto frame = [](MuxCmd cmd, std::uint32_t sid, std::string_view payload = {}) {
    return EncodeFrame(cmd, sid, Bytes(payload));
  };
  auto with_version = [](std::uint8_t version, std::uint8_t cmd) {
    std::vector<std::byte> raw(kFrameHeaderSize);
    EncodeFrameHeader(FrameHeader{version, cmd, 0, 3}, std::span<std::byte, kFrameHeaderSize>(raw.data(), 8));
    return raw;
  };
  const auto upd = EncodeFrame(MuxCmd::kUPD, 3, Bytes("12345678"));
  struct Case {
    const char* name;
    std::vector<std::vector<std::byte>> frames;
    std::vector<std::string> reads;
  };
  const std::vector<Case> cases = {
      {"data then FIN",
       {frame(MuxCmd::kPSH, 3, "abc"), frame(MuxCmd::kPSH, 3, "defg"), frame(MuxCmd::kFIN, 3)},
       {"abc", "defg", "error: EOF", "error: EOF"}},
      {"version 2 stops reception after the buffered data",
       {frame(MuxCmd::kPSH, 3, "abc"), with_version(2, 3), frame(MuxCmd::kPSH, 3, "lost")},
       {"abc", "error: invalid protocol"}},
      {"an unknown command stops reception",
       {frame(MuxCmd::kPSH, 3, "abc"), with_version(1, 9)},
       {"abc", "error: invalid protocol"}},
      {"a server SYN is ignored",
       {frame(MuxCmd::kSYN, 2), frame(MuxCmd::kPSH, 2, "x"), frame(MuxCmd::kPSH, 3, "abc")},
       {"abc"}},
      {"UPD is read past", {upd, frame(MuxCmd::kPSH, 3, "abc")}, {"abc"}},
      {"PSH for an unknown stream and empty PSH carry nothing",
       {frame(MuxCmd::kPSH, 99, "zzz"), frame(MuxCmd::kPSH, 3, ""), frame(MuxCmd::kNOP, 0),
        frame(MuxCmd::kPSH, 3, "abc")},
       {"abc"}},
  };
  std::uint32_t seed = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wire = testing::NewNoisyWire(++seed);
    FrameServer server(wire.server);
    auto session = NewSession(wire.client);
    auto stream = Open(session);
    ASSERT_NE(stream, nullptr);
    for (const auto& f : c.frames) Send(server, f);
    for (const auto& want : c.reads) EXPECT_EQ(ReadOnce(stream), want);
    EXPECT_EQ(session->NumStreams(), 1);
  }
}

TEST_F(MuxSessionTest, AfterTheServersFinWritesEndAndAfterCloseTheStreamIsForgotten) {
  auto wire = testing::NewNoisyWire(3);
  FrameServer server(wire.server);
  auto session = NewSession(wire.client);
  auto stream = Open(session);
  ASSERT_NE(stream, nullptr);
  Send(server, EncodeFrame(MuxCmd::kFIN, 3));
  EXPECT_EQ(ReadOnce(stream), "error: EOF");
  auto write = Await(Start([stream, data = Bytes("late")] { return stream->Write(data); }));
  ASSERT_FALSE(write.ok());
  EXPECT_TRUE(IsEndOfStream(write.error()));

  ASSERT_TRUE(stream->Close().ok());
  EXPECT_EQ(stream->Close().error().Message(), "io: read/write on closed pipe");
  NextFrame(server);  // SYN
  EXPECT_EQ(NextFrame(server).header, (FrameHeader{1, 1, 0, 3}));
  EXPECT_TRUE(Eventually([&] { return session->NumStreams() == 0; }));

  // Data for the forgotten stream is dropped; the session goes on.
  Send(server, EncodeFrame(MuxCmd::kPSH, 3, Bytes("late data after FIN")));
  auto next = Open(session);
  ASSERT_NE(next, nullptr);
  Send(server, EncodeFrame(MuxCmd::kPSH, 5, Bytes("ok")));
  EXPECT_EQ(ReadOnce(next), "ok");
}

TEST_F(MuxSessionTest, WaitingToReadTakesNothingAndEndsAtDataOrFin) {
  auto wire = testing::NewNoisyWire(5);
  FrameServer server(wire.server);
  auto session = NewSession(wire.client);
  auto stream = Open(session);
  ASSERT_NE(stream, nullptr);
  auto wait = [stream]() -> boost::asio::awaitable<bool> {
    co_await stream->WaitReadable();
    co_return true;
  };
  auto waiting = Start(wait);
  Send(server, EncodeFrame(MuxCmd::kPSH, 3, Bytes("abc")));
  EXPECT_TRUE(Await(std::move(waiting)));
  EXPECT_TRUE(Await(Start(wait)));  // the data is still there
  EXPECT_EQ(ReadOnce(stream), "abc");
  Send(server, EncodeFrame(MuxCmd::kFIN, 3));
  EXPECT_TRUE(Await(Start(wait)));
  EXPECT_EQ(ReadOnce(stream), "error: EOF");
}

TEST_F(MuxSessionTest, AFullReceiveBufferHoldsBackEveryStreamUntilDataIsRead) {
  auto wire = testing::NewNoisyWire(4);
  FrameServer server(wire.server);
  auto session = NewSession(wire.client, WithReceiveBuffer({}, 100));
  auto full = Open(session);
  auto other = Open(session);
  ASSERT_NE(other, nullptr);
  const std::string sixty(60, 'a');
  Send(server, EncodeFrame(MuxCmd::kPSH, 3, Bytes(sixty)));
  Send(server, EncodeFrame(MuxCmd::kPSH, 3, Bytes(sixty)));  // 120 bytes unread: the budget is spent
  Send(server, EncodeFrame(MuxCmd::kPSH, 5, Bytes("behind")));
  auto behind = Start([other]() -> asio::awaitable<common::Result<std::size_t>> {
    std::vector<std::byte> buffer(10);
    co_return co_await other->Read(buffer);
  });
  EXPECT_TRUE(StillWaiting(behind));
  EXPECT_EQ(ReadOnce(full), sixty);
  ASSERT_TRUE(Finishes(behind));
  EXPECT_EQ(*behind.get(), 6u);
}

TEST_F(MuxSessionTest, ANopGoesOutEveryKeepAliveInterval) {
  auto wire = testing::NewNoisyWire(5);
  FrameServer server(wire.server);
  auto session = NewSession(wire.client, ManualClockConfig());
  auto stream = Open(session);
  ASSERT_NE(stream, nullptr);
  NextFrame(server);  // SYN
  for (int i = 0; i < 4; ++i) {
    clock_->Advance(5s);
    EXPECT_EQ(NextFrame(server).header, (FrameHeader{1, 3, 0, 0}));
    // Data read by the stream: the session has seen a frame before the next check.
    Send(server, EncodeFrame(MuxCmd::kPSH, 3, Bytes("k")));
    EXPECT_EQ(ReadOnce(stream), "k");
  }
  EXPECT_FALSE(session->IsClosed());
  EXPECT_EQ(wire.client->Messages().size(), 1u + 4u);
}

TEST_F(MuxSessionTest, ASilentPeerIsClosedAtTheFirstCheckPeriodWithoutAFrame) {
  struct Case {
    const char* name;
    bool frame_at_10s;
    std::chrono::seconds closed_at;
  };
  for (const Case& c : {Case{"silent from the start", false, 15s}, Case{"silent after 10 s", true, 30s}}) {
    SCOPED_TRACE(c.name);
    auto wire = testing::NewNoisyWire(6);
    FrameServer server(wire.server);
    const TimePoint start = clock_->Now();
    auto session = NewSession(wire.client, ManualClockConfig());
    auto stream = Open(session);
    ASSERT_NE(stream, nullptr);
    clock_->Advance(10s);
    if (c.frame_at_10s) {
      Send(server, EncodeFrame(MuxCmd::kPSH, 3, Bytes("x")));
      EXPECT_EQ(ReadOnce(stream), "x");
    }
    LetKeepAliveRun(*clock_);
    while (clock_->Now() - start < c.closed_at - 1s) {
      clock_->Advance(1s);
      LetKeepAliveRun(*clock_);
      ASSERT_FALSE(session->IsClosed()) << "at " << (clock_->Now() - start) / 1s << " s";
    }
    clock_->Advance(1s);
    EXPECT_TRUE(Eventually([&] { return session->IsClosed(); }));
  }
}

// Checks at 15, 30, 45 and 60 s. The reader is held from 0 to 40 s and reads nothing after: a slow stream
// reader that catches up late must leave the session a whole check period to see the peer's next frame.
TEST_F(MuxSessionTest, ASessionHeldBackByItsOwnFullBufferIsNotClosedForSilenceUntilAPeriodAfterTheHold) {
  auto wire = testing::NewNoisyWire(7);
  FrameServer server(wire.server);
  auto session = NewSession(wire.client, WithReceiveBuffer(ManualClockConfig(), 10));
  auto stream = Open(session);
  Send(server, EncodeFrame(MuxCmd::kPSH, 3, Bytes("more than ten bytes")));
  EXPECT_TRUE(Eventually([&] { return MuxSessionTestAccess::Bucket(*session) <= 0; }));
  for (int i = 0; i < 8; ++i) {
    clock_->Advance(5s);
    LetKeepAliveRun(*clock_);
  }
  EXPECT_FALSE(session->IsClosed());
  EXPECT_EQ(ReadOnce(stream), "more than ten bytes");
  for (int i = 0; i < 3; ++i) {
    clock_->Advance(5s);
    LetKeepAliveRun(*clock_);
    ASSERT_FALSE(session->IsClosed()) << "at " << 45 + 5 * i << " s";
  }
  clock_->Advance(5s);
  EXPECT_TRUE(Eventually([&] { return session->IsClosed(); }));
}

// A transport that takes no write and delivers nothing until it is closed.
class StuckConn final : public testing::StubConn<> {
 public:
  asio::awaitable<common::Result<std::size_t>> Read(std::span<std::byte>) override {
    co_await closed_.Wait();
    co_return EndOfStream();
  }
  asio::awaitable<common::Result<std::size_t>> Write(std::span<const std::byte>) override {
    co_await closed_.Wait();
    co_return ClosedPipe();
  }
  common::Status Close() override {
    closed_.Set();
    return common::Status();
  }

 private:
  Signal closed_;
};

// A transport of messages whose writes wait while it is shut; it keeps every message written and counts
// the writes that carried them.
class GatedConn final : public testing::StubConn<>, public MessageConn {
 public:
  asio::awaitable<common::Result<std::size_t>> Read(std::span<std::byte>) override {
    co_await closed_.Wait();
    co_return EndOfStream();
  }
  asio::awaitable<common::Result<std::size_t>> Write(std::span<const std::byte> bytes) override {
    const std::span<const std::byte> one[] = {bytes};
    co_return co_await WriteMessages(one);
  }
  asio::awaitable<common::Result<std::size_t>> WriteMessages(
      std::span<const std::span<const std::byte>> messages) override {
    const auto executor = co_await asio::this_coro::executor;
    while (true) {
      const Wakeup wakeup(executor);
      const auto on_open = opened_.Subscribe(wakeup);
      const auto on_close = closed_.Subscribe(wakeup);
      {
        std::lock_guard lock(mu_);
        if (open_) {
          std::size_t bytes = 0;
          for (const auto& message : messages) {
            written_.emplace_back(message.begin(), message.end());
            bytes += message.size();
          }
          ++writes_;
          co_return bytes;
        }
      }
      if (closed_.IsSet()) co_return ClosedPipe();
      ++held_;
      co_await wakeup.Wait();
      --held_;
    }
  }
  common::Status Close() override {
    closed_.Set();
    return common::Status();
  }
  // Writes waiting for the transport to open.
  int HeldWrites() const { return held_.load(); }
  void Shut() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    opened_.NotifyAll();
  }
  // The ids of the FIN frames written so far.
  std::vector<std::uint32_t> Fins() const {
    std::vector<std::uint32_t> ids;
    for (const auto& header : Headers()) {
      if (header.cmd == static_cast<std::uint8_t>(MuxCmd::kFIN)) ids.push_back(header.sid);
    }
    return ids;
  }
  // The headers of stream `sid`'s frames written so far, in order.
  std::vector<FrameHeader> FramesOf(std::uint32_t sid) const {
    std::vector<FrameHeader> of;
    for (const auto& header : Headers()) {
      if (header.sid == sid) of.push_back(header);
    }
    return of;
  }
  // Every message holds exactly one whole frame.
  bool OneFramePerMessage() const {
    std::lock_guard lock(mu_);
    return std::all_of(written_.begin(), written_.end(), [](const auto& message) {
      return message.size() >= kFrameHeaderSize &&
             DecodeFrameHeader(std::span<const std::byte, kFrameHeaderSize>(message.data(), 8)).length +
                     kFrameHeaderSize ==
                 message.size();
    });
  }
  std::size_t Messages() const {
    std::lock_guard lock(mu_);
    return written_.size();
  }

 private:
  std::vector<FrameHeader> Headers() const {
    std::lock_guard lock(mu_);
    std::vector<FrameHeader> headers;
    for (const auto& frame : written_) {
      headers.push_back(DecodeFrameHeader(std::span<const std::byte, kFrameHeaderSize>(frame.data(), 8)));
    }
    return headers;
  }

 public:
  int Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  bool open_ = true;
  std::vector<std::vector<std::byte>> written_;
  int writes_ = 0;
  std::atomic<int> held_{0};
  Notifier opened_;
  Signal closed_;
};

// Six open streams of a session whose send queue has two places, over a transport shut with the writer
// held in a write of the first stream's data.
class MuxHeldWriterTest : public MuxSessionTest {
 protected:
  void SetUp() override {
    config_.send_queue_capacity = 2;
    session_ = NewSession(conn_, config_);
    for (int i = 0; i < 6; ++i) streams_.push_back(Open(session_));
    ASSERT_NE(streams_.back(), nullptr);
    conn_->Shut();
    held_write_.emplace(Start([stream = streams_[0], data = Bytes("data")] { return stream->Write(data); }));
    ASSERT_TRUE(Eventually([&] { return conn_->HeldWrites() == 1; }));
  }
  // Lets the transport take writes again; the held write ends.
  void OpenTransport() {
    conn_->Open();
    ASSERT_TRUE(Await(std::move(*held_write_)).ok());
  }

  const std::shared_ptr<GatedConn> conn_ = std::make_shared<GatedConn>();
  MuxConfig config_ = ManualClockConfig();  // a close waits 30 s of it, 30 ms of real time
  std::shared_ptr<MuxSession> session_;
  std::vector<StreamPtr> streams_;
  std::optional<std::future<common::Result<std::size_t>>> held_write_;
};

// Closed streams' FINs go beyond the full send queue at once, with no task waiting to place each, and all
// reach the wire once the transport takes writes again.
TEST_F(MuxHeldWriterTest, FinsGoBeyondAFullQueue) {
  for (int i = 1; i < 6; ++i) ASSERT_TRUE(streams_[i]->Close().ok());
  EXPECT_EQ(MuxSessionTestAccess::QueuedFrames(*session_), 5u);

  OpenTransport();
  EXPECT_TRUE(Eventually([&] { return conn_->Fins().size() == 5; }));
  EXPECT_TRUE(Eventually([&] { return session_->NumStreams() == 1; }));
}

// FINs that wait in line behind a sender of data, longer than a close waits, are never dropped, or the far
// end would hold those streams open; and a stream's FIN leaves behind all of its data.
TEST_F(MuxHeldWriterTest, AFinWaitingInLineIsNeverDroppedAndFollowsItsData) {
  // The second stream's three frames fill the queue, the third waiting in line; then that stream and four
  // more close, their FINs in line behind it.
  auto three_frames =
      Start([stream = streams_[1], data = std::vector<std::byte>(3 * config_.max_frame_size)] {
        return stream->Write(data);
      });
  EXPECT_TRUE(Eventually([&] { return MuxSessionTestAccess::WaitingSenders(*session_) == 1; }));
  for (int i = 1; i < 5; ++i) ASSERT_TRUE(streams_[i]->Close().ok());
  auto last = Start([stream = streams_[5]] { return stream->CloseStream(); });
  EXPECT_TRUE(Eventually([&] { return MuxSessionTestAccess::WaitingSenders(*session_) == 6; }));
  // The close that waits gives up waiting after its time; its FIN, like the others, stays in line.
  auto closed = Await(std::move(last));
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(closed.error().IsTimeout());

  OpenTransport();
  ASSERT_TRUE(Await(std::move(three_frames)).ok());
  EXPECT_TRUE(Eventually([&] { return conn_->Fins().size() == 5; }));
  auto fins = conn_->Fins();
  std::sort(fins.begin(), fins.end());
  EXPECT_EQ(fins, (std::vector<std::uint32_t>{5, 7, 9, 11, 13}));
  std::vector<std::uint8_t> second;  // its SYN went out before the transport shut
  for (const FrameHeader& header : conn_->FramesOf(5)) second.push_back(header.cmd);
  const auto cmd = [](MuxCmd c) { return static_cast<std::uint8_t>(c); };
  EXPECT_EQ(second, (std::vector<std::uint8_t>{cmd(MuxCmd::kSYN), cmd(MuxCmd::kPSH), cmd(MuxCmd::kPSH),
                                               cmd(MuxCmd::kPSH), cmd(MuxCmd::kFIN)}));
  // What waited went out in fewer writes than frames, each frame still a message of its own.
  EXPECT_TRUE(conn_->OneFramePerMessage());
  EXPECT_LT(conn_->Writes(), static_cast<int>(conn_->Messages()));
  EXPECT_TRUE(Eventually([&] { return session_->NumStreams() == 1; }));
}

TEST_F(MuxSessionTest, OpeningGivesUpWhenTheSynIsNotWrittenInTime) {
  auto session = NewSession(std::make_shared<StuckConn>(), ManualClockConfig());  // 30 s are 30 ms here
  auto open = Await(Start([session] { return session->OpenStream(); }));
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().Message(), "timeout");
  EXPECT_TRUE(open.error().IsTimeout());
}

TEST_F(MuxSessionTest, AnEndedTransportFailsReadsAndOpens) {
  auto wire = testing::NewNoisyWire(8);
  auto session = NewSession(wire.client);
  auto stream = Open(session);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(wire.server->Close().ok());
  EXPECT_EQ(ReadOnce(stream), "error: EOF");
  EXPECT_FALSE(Await(Start([session] { return session->OpenStream(); })).ok());
}

TEST_F(MuxSessionTest, ClosingTheSessionEndsItsStreams) {
  auto wire = testing::NewNoisyWire(9);
  auto session = NewSession(wire.client);
  auto stream = Open(session);
  ASSERT_NE(stream, nullptr);
  auto pending = Start([stream]() -> asio::awaitable<common::Result<std::size_t>> {
    std::vector<std::byte> buffer(10);
    co_return co_await stream->Read(buffer);
  });
  ASSERT_TRUE(session->Close().ok());
  auto read = Await(std::move(pending));
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(IsEndOfStream(read.error()));
  auto write = Await(Start([stream, data = Bytes("x")] { return stream->Write(data); }));
  EXPECT_EQ(write.error().Message(), "io: read/write on closed pipe");
  EXPECT_EQ(Await(Start([session] { return session->OpenStream(); })).error().Message(),
            "io: read/write on closed pipe");
  EXPECT_EQ(session->NumStreams(), 0);
  EXPECT_FALSE(session->Close().ok());
}

TEST_F(MuxSessionTest, ControlFramesLeaveBeforeDataFramesAndEachClassInOrder) {
  MuxSendQueue queue(3);
  auto push = [&](FrameClass cls, std::uint8_t tag) {
    auto frame = std::make_shared<QueuedFrame>();
    frame->bytes = {std::byte{tag}};
    frame->cls = cls;
    return Start([&queue, frame] { return queue.Push(frame, std::nullopt); });
  };
  const std::vector<std::pair<FrameClass, std::uint8_t>> first = {
      {FrameClass::kData, 1}, {FrameClass::kControl, 2}, {FrameClass::kData, 3}};
  for (const auto& [cls, tag] : first) {
    auto pushed = push(cls, tag);
    ASSERT_TRUE(Await(std::move(pushed)).ok());
  }
  auto waiting = push(FrameClass::kControl, 4);  // beyond the capacity
  EXPECT_TRUE(StillWaiting(waiting));
  std::vector<int> order;
  for (int i = 0; i < 4; ++i) {
    auto frame = Await(Start([&queue] { return queue.Pop(); }));
    order.push_back(std::to_integer<int>(frame->bytes[0]));
    if (i == 0) {
      ASSERT_TRUE(Await(std::move(waiting)).ok());
    }
  }
  EXPECT_EQ(order, (std::vector<int>{2, 4, 1, 3}));
}

// Senders wait in line for a full queue: each place the writer frees wakes the first of them only
// (control frames first), however many wait. Run on one thread driven here, so the handlers each freed
// place costs can be counted.
TEST(MuxSendQueueTest, AFreedPlaceWakesOnlyTheFirstSenderInLine) {
  asio::io_context io;
  MuxSendQueue queue(1);
  std::vector<int> placed;
  const auto push = [&](int tag, FrameClass cls) {
    auto frame = std::make_shared<QueuedFrame>();
    frame->bytes = {std::byte(tag)};
    frame->cls = cls;
    asio::co_spawn(
        io,
        [&queue, &placed, frame, tag]() -> asio::awaitable<void> {
          if ((co_await queue.Push(frame, std::nullopt)).ok()) placed.push_back(tag);
        },
        asio::detached);
  };
  constexpr int kWaiting = 100;
  push(0, FrameClass::kData);  // takes the one place
  for (int tag = 1; tag <= kWaiting; ++tag) push(tag, FrameClass::kData);
  push(kWaiting + 1, FrameClass::kControl);
  io.poll();
  ASSERT_EQ(queue.Waiting(), kWaiting + 1u);

  std::vector<int> popped;
  for (int i = 0; i <= kWaiting; ++i) {
    asio::co_spawn(
        io,
        [&queue, &popped]() -> asio::awaitable<void> {
          popped.push_back(std::to_integer<int>((co_await queue.Pop())->bytes[0]));
        },
        asio::detached);
    // The pop, and the one sender it let in: a handful of handlers, not one per waiting sender.
    EXPECT_LE(io.poll(), 8u) << "pop " << i;
    EXPECT_EQ(queue.Waiting(), static_cast<std::size_t>(kWaiting - i));
  }
  std::vector<int> order = {0, kWaiting + 1};
  for (int tag = 1; tag <= kWaiting; ++tag) order.push_back(tag);
  EXPECT_EQ(placed, order);
  order.pop_back();  // the last one placed is still queued
  EXPECT_EQ(popped, order);
}

// A stream's FIN is queued beyond a full queue without waiting, but never ahead of a sender in line of its
// class, and not once the queue is closed.
TEST(MuxSendQueueTest, AStreamEndGoesBeyondTheCapacityButNotAheadOfTheLine) {
  asio::io_context io;
  MuxSendQueue queue(1);
  const auto frame = [](int tag, FrameClass cls) {
    auto made = std::make_shared<QueuedFrame>();
    made->bytes = {std::byte(tag)};
    made->cls = cls;
    return made;
  };
  EXPECT_TRUE(queue.TryPushBeyondCapacity(frame(1, FrameClass::kData)).value().ok());
  EXPECT_TRUE(queue.TryPushBeyondCapacity(frame(2, FrameClass::kData)).value().ok());  // beyond one place
  asio::co_spawn(io, queue.Push(frame(3, FrameClass::kData), std::nullopt), asio::detached);
  io.poll();
  ASSERT_EQ(queue.Waiting(), 1u);
  EXPECT_FALSE(queue.TryPushBeyondCapacity(frame(4, FrameClass::kData)).has_value());
  EXPECT_EQ(queue.Queued(), 2u);

  std::vector<int> popped;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&queue, &popped]() -> asio::awaitable<void> {
          popped.push_back(std::to_integer<int>((co_await queue.Pop())->bytes[0]));
        },
        asio::detached);
    io.restart();  // the pops before may have left it without work, which stops it
    io.poll();
  }
  EXPECT_EQ(popped, (std::vector<int>{1, 2, 3}));
  queue.Close(common::Error("closed"));
  const auto refused = queue.TryPushBeyondCapacity(frame(5, FrameClass::kData));
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->ok());
}

TEST(MuxFrameTest, HeadersAreLittleEndianWithThePayloadBehind) {
  const auto frame = EncodeFrame(MuxCmd::kPSH, 0x01020304, Bytes("hi"));
  EXPECT_EQ(frame, (std::vector<std::byte>{std::byte{1}, std::byte{2}, std::byte{2}, std::byte{0},
                                           std::byte{4}, std::byte{3}, std::byte{2}, std::byte{1},
                                           std::byte{'h'}, std::byte{'i'}}));
  EXPECT_EQ(DecodeFrameHeader(std::span<const std::byte, kFrameHeaderSize>(frame.data(), kFrameHeaderSize)),
            (FrameHeader{1, 2, 2, 0x01020304}));
  const auto nop = EncodeFrame(MuxCmd::kNOP, 0);
  EXPECT_EQ(nop, (std::vector<std::byte>{std::byte{1}, std::byte{3}, std::byte{0}, std::byte{0}, std::byte{0},
                                         std::byte{0}, std::byte{0}, std::byte{0}}));
}

TEST(MuxConfigTest, TheClientSettingsAreValidAndBrokenOnesAreRefused) {
  EXPECT_TRUE(VerifyConfig(MuxConfig{}).ok());
  MuxConfig v2;
  v2.version = 2;
  MuxConfig big_stream_buffer;
  big_stream_buffer.max_stream_buffer = big_stream_buffer.max_receive_buffer + 1;
  MuxConfig big_frames;
  big_frames.max_frame_size = 65536;
  for (const auto& config : {v2, big_stream_buffer, big_frames}) EXPECT_FALSE(VerifyConfig(config).ok());
}

}  // namespace
}  // namespace zelto::j6
