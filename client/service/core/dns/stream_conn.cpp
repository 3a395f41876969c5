#include "client/service/core/dns/stream_conn.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <mutex>
#include <vector>

#include "client/service/common/async/notifier.h"
#include "client/service/core/debug/task_counters.h"
#include "client/service/core/dns/dns_manager.h"

namespace zelto::dns {
namespace {

// The task counters of hijacked DNS-over-TCP connections: each connection's reader and writer, and each
// query resolving.
constexpr std::string_view kStreamConnTask = "dns.streamConn";
constexpr std::string_view kStreamQueryTask = "dns.streamQuery";

enum class StepEnd {
  Next,   // served, or a failure the connection survives
  Close,  // the stream ended, or it lost its framing
};

struct Filled {
  size_t bytes = 0;
  common::Status status;
};

boost::asio::awaitable<Filled> ReadFull(PipeEnd& end, std::span<uint8_t> buffer) {
  Filled filled;
  while (filled.bytes < buffer.size()) {
    common::Result<size_t> n = co_await end.Read(buffer.subspan(filled.bytes));
    if (!n) {
      filled.status = n.error();
      co_return filled;
    }
    filled.bytes += *n;
  }
  co_return filled;
}

// A query read: its message, or nothing after an idle time-out or a failure the connection survives.
struct ReadQuery {
  StepEnd end = StepEnd::Next;
  std::optional<std::vector<uint8_t>> message;
};

// Reads one frame within the read time-out. A time-out before the first byte of a frame only means the
// client is idle; one after it leaves the rest of the frame unread, so the framing is lost and the
// connection is closed.
boost::asio::awaitable<ReadQuery> ReadFrame(PipeEnd& end) {
  end.SetReadDeadline(std::chrono::steady_clock::now() + kStreamReadTimeout);
  uint8_t prefix[2];
  Filled got = co_await ReadFull(end, prefix);
  if (got.status.ok()) {
    std::vector<uint8_t> frame(static_cast<size_t>(prefix[0]) << 8 | prefix[1]);
    Filled body = co_await ReadFull(end, frame);
    got.bytes += body.bytes;
    got.status = body.status;
    if (got.status.ok()) co_return ReadQuery{StepEnd::Next, std::move(frame)};
  }
  if (common::IsClosedOrEnded(got.status.error())) co_return ReadQuery{StepEnd::Close, std::nullopt};
  if (got.status.error().IsTimeout() && got.bytes > 0) co_return ReadQuery{StepEnd::Close, std::nullopt};
  co_return ReadQuery{};
}

// The replies of one connection: its queries resolve side by side, and each reply leaves whole, in the
// order the queries came, which a client that pipelines its queries may expect.
struct Replies {
  explicit Replies(const boost::asio::any_io_executor& executor) : ready(executor), room(executor) {}

  std::mutex mu;
  uint64_t next_turn = 0;                             // the next query's
  uint64_t written = 0;                               // turns done: written, or dropped without a reply
  std::map<uint64_t, std::vector<uint8_t>> resolved;  // framed, waiting for their turn; empty: no reply
  bool ended = false;                                 // the reader's end: no more queries
  bool writer_ended = false;                          // no more replies leave
  common::Wakeup ready;                               // the writer's: a reply resolved, or the end
  common::Wakeup room;                                // the reader's: a turn done, or the writer's end

  // Until fewer than kStreamQueriesUnderWay queries are unanswered: true; false once no reply can leave
  // any more (the writer ended, or the pipe closed), so the reader ends instead of waiting.
  boost::asio::awaitable<bool> AwaitRoom(const PipeEnd& end) {
    const common::Notifier::Subscription on_close = end.SubscribePipeClosed(room);
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (writer_ended || end.PipeClosed()) co_return false;
        if (next_turn - written < kStreamQueriesUnderWay) co_return true;
      }
      co_await room.Wait();
    }
  }
  uint64_t TakeTurn() {
    std::lock_guard lock(mu);
    return next_turn++;
  }
  void Resolved(uint64_t turn, std::vector<uint8_t> framed) {
    {
      std::lock_guard lock(mu);
      if (ended || writer_ended) return;  // nobody takes it any more
      resolved.emplace(turn, std::move(framed));
    }
    ready.Ring();
  }
  void End() {
    {
      std::lock_guard lock(mu);
      ended = true;
      resolved.clear();
    }
    ready.Ring();
  }
  void WriterEnded() {
    {
      std::lock_guard lock(mu);
      writer_ended = true;
      resolved.clear();
    }
    room.Ring();
  }
  // The reply whose turn it is, when resolved; nothing at the end.
  boost::asio::awaitable<std::optional<std::vector<uint8_t>>> Next() {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (ended) co_return std::nullopt;
        if (auto found = resolved.find(written); found != resolved.end()) {
          std::vector<uint8_t> framed = std::move(found->second);
          resolved.erase(found);
          co_return framed;
        }
      }
      co_await ready.Wait();
    }
  }
  void Done() {
    {
      std::lock_guard lock(mu);
      ++written;
    }
    room.Ring();
  }
};

// The reply framed behind its length, prefix and message in one buffer so that one write carries both
// and a timed-out write leaves nothing half-sent; empty when there is none to give.
std::vector<uint8_t> FramedReply(const common::Result<std::vector<uint8_t>>& packed) {
  // An unpack or pack failure drops the request; the framing stays intact.
  if (!packed || packed->size() > 0xffff) return {};
  std::vector<uint8_t> out(2 + packed->size());
  out[0] = static_cast<uint8_t>(packed->size() >> 8);
  out[1] = static_cast<uint8_t>(packed->size() & 0xff);
  std::copy(packed->begin(), packed->end(), out.begin() + 2);
  return out;
}

boost::asio::awaitable<void> Resolve(std::shared_ptr<Replies> replies, DNSManager& manager, uint64_t turn,
                                     std::vector<uint8_t> query) {
  debug::Track(kStreamQueryTask);
  replies->Resolved(turn, FramedReply(co_await manager.HandleDNSQueryAsync(query)));
  debug::Untrack(kStreamQueryTask);
}

// Writes the replies in turn until the connection ends or the stream closes.
boost::asio::awaitable<void> WriteInTurn(PipeEnd& end, Replies& replies) {
  while (std::optional<std::vector<uint8_t>> framed = co_await replies.Next()) {
    if (!framed->empty()) {
      end.SetWriteDeadline(std::chrono::steady_clock::now() + kStreamWriteTimeout);
      common::Result<size_t> written = co_await end.Write(*framed);
      if (!written && common::IsClosedOrEnded(written.error())) co_return;
    }
    replies.Done();
  }
}

// However the writing ends, the reader hears of it, and the stream is closed.
boost::asio::awaitable<void> WriteReplies(std::shared_ptr<PipeEnd> end, std::shared_ptr<Replies> replies) {
  debug::Track(kStreamConnTask);
  co_await WriteInTurn(*end, *replies);
  replies->WriterEnded();
  end->Close();
  debug::Untrack(kStreamConnTask);
}

// Reads queries until the stream ends or loses its framing, each resolved by a task of its own while
// the next is read; a reader with kStreamQueriesUnderWay queries unanswered waits for a reply to leave,
// or for the stream or its writer to end.
boost::asio::awaitable<void> ReadQueries(PipeEnd& end, DNSManager& manager,
                                         const std::shared_ptr<Replies>& replies) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  while (co_await replies->AwaitRoom(end)) {
    ReadQuery query = co_await ReadFrame(end);
    if (query.end == StepEnd::Close) co_return;
    if (!query.message) continue;
    boost::asio::co_spawn(executor, Resolve(replies, manager, replies->TakeTurn(), std::move(*query.message)),
                          boost::asio::detached);
  }
}

boost::asio::awaitable<void> ServeStream(std::shared_ptr<PipeEnd> end, DNSManager& manager) {
  debug::Track(kStreamConnTask);
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  auto replies = std::make_shared<Replies>(executor);
  boost::asio::co_spawn(executor, WriteReplies(end, replies), boost::asio::detached);
  co_await ReadQueries(*end, manager, replies);
  replies->End();
  end->Close();
  debug::Untrack(kStreamConnTask);
}

boost::asio::ip::tcp::endpoint VirtualStreamAddr(const DNSManager& manager) {
  return {manager.virtualDNSAddr().address(), manager.virtualDNSAddr().port()};
}

}  // namespace

common::Result<std::shared_ptr<addrWrappedConn>> NewDNSPipeConnWithAddrs(
    DNSManager& manager, const boost::asio::any_io_executor& executor,
    std::optional<boost::asio::ip::tcp::endpoint> local,
    std::optional<boost::asio::ip::tcp::endpoint> remote) {
  auto [client, server] = MakePipe(executor);
  boost::asio::co_spawn(executor, ServeStream(server, manager), boost::asio::detached);
  return std::make_shared<addrWrappedConn>(client, local.value_or(VirtualStreamAddr(manager)),
                                           remote.value_or(VirtualStreamAddr(manager)));
}

}  // namespace zelto::dns
