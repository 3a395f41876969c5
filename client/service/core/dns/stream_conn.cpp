#include "client/service/core/dns/stream_conn.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <vector>

#include "client/service/core/dns/dns_manager.h"

namespace zelto::dns {
namespace {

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

// One request: read a frame within the read time-out, resolve it, write the framed reply within the
// write time-out. A time-out before the first byte of a frame only means the client is idle; one after
// it leaves the rest of the frame unread, so the framing is lost and the connection is closed.
boost::asio::awaitable<StepEnd> handleConn(PipeEnd& end, DNSManager& manager) {
  end.SetReadDeadline(std::chrono::steady_clock::now() + kStreamReadTimeout);
  uint8_t prefix[2];
  Filled got = co_await ReadFull(end, prefix);
  if (got.status.ok()) {
    std::vector<uint8_t> frame(static_cast<size_t>(prefix[0]) << 8 | prefix[1]);
    Filled body = co_await ReadFull(end, frame);
    got.bytes += body.bytes;
    got.status = body.status;
    if (got.status.ok()) {
      // An unpack or pack failure drops the request; the framing stays intact.
      common::Result<std::vector<uint8_t>> packed = co_await manager.HandleDNSQueryAsync(frame);
      if (!packed || packed->size() > 0xffff) co_return StepEnd::Next;
      std::vector<uint8_t> out(2 + packed->size());
      out[0] = static_cast<uint8_t>(packed->size() >> 8);
      out[1] = static_cast<uint8_t>(packed->size() & 0xff);
      std::copy(packed->begin(), packed->end(), out.begin() + 2);
      end.SetWriteDeadline(std::chrono::steady_clock::now() + kStreamWriteTimeout);
      // One write for prefix and message, so a timed-out write leaves nothing half-sent.
      common::Result<size_t> written = co_await end.Write(out);
      if (!written && common::IsClosedOrEnded(written.error())) co_return StepEnd::Close;
      co_return StepEnd::Next;
    }
  }
  if (common::IsClosedOrEnded(got.status.error())) co_return StepEnd::Close;
  if (got.status.error().IsTimeout() && got.bytes > 0) co_return StepEnd::Close;
  co_return StepEnd::Next;
}

boost::asio::awaitable<void> ServeStream(std::shared_ptr<PipeEnd> end, DNSManager& manager) {
  for (;;) {
    const StepEnd step = co_await handleConn(*end, manager);
    if (step == StepEnd::Close) break;
  }
  end->Close();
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
