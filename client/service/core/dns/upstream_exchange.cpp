/*
 * Sends one DNS query to a list of upstreams in turn and returns the first reply that matches it.
 * QueryInTurn is the shared loop: dial, exchange, close, log, then try the next upstream. The
 * public Query functions plug UDP or TCP exchanges into it, either blocking through RunBlocking or
 * as coroutines. UDP runs over the blocking connection, or over its datagram socket lent to asio.
 * TCP adds a two-byte length prefix and reads replies through FrameReader. Every exchange skips
 * parsed replies that fail AnswersRequest and keeps reading until the deadline. WireForms can
 * supply the exact request bytes and collect the raw reply bytes.
 */
#include "client/service/core/dns/upstream_exchange.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>

#include "client/service/common/async/asio_errors.h"
#include "client/service/common/endpoint_settings.h"
#include "client/service/common/format.h"
#include "client/service/core/dns/conn_errors.h"
#include "client/service/core/dns/run_blocking.h"
#include "client/service/core/dns/wire_codec.h"
#include "client/service/log/log.h"

namespace zelto::dns {
namespace {

using common::Error;
using common::Errorf;
using common::Result;

// A reply counts only when it carries the id sent and the question asked, so that a forged or stale
// datagram cannot put a chosen answer into the cache.
bool AnswersRequest(const ldns_pkt& reply, const ldns_pkt& request) {
  // The id is compared first, as the cheapest test.
  if (ldns_pkt_id(&reply) != ldns_pkt_id(&request)) return false;
  const ldns_rr_list* asked = ldns_pkt_question(&request);
  const ldns_rr_list* got = ldns_pkt_question(&reply);
  // A missing question list counts as zero questions, so two question-less messages match on the
  // id alone.
  const size_t count = asked == nullptr ? 0 : ldns_rr_list_rr_count(asked);
  if ((got == nullptr ? 0 : ldns_rr_list_rr_count(got)) != count) return false;
  for (size_t i = 0; i < count; ++i) {
    const ldns_rr* a = ldns_rr_list_rr(asked, i);
    const ldns_rr* b = ldns_rr_list_rr(got, i);
    if (ldns_rr_get_type(a) != ldns_rr_get_type(b) || ldns_rr_get_class(a) != ldns_rr_get_class(b))
      return false;
    if (ldns_dname_compare(ldns_rr_owner(a), ldns_rr_owner(b)) != 0) return false;  // case-insensitive
  }
  return true;
}

common::Status WriteAll(UpstreamConnection& connection, std::span<const uint8_t> bytes) {
  Result<size_t> written = connection.Write(bytes);
  if (!written) return written.error();
  if (*written != bytes.size()) return Error("short write");
  return {};
}

// Log and error formats for one transport. %w in all_failed_error wraps the last upstream's error.
struct TransportTexts {
  const char* dial_failed;
  const char* success;
  const char* exchange_failed;
  const char* all_failed_log;
  const char* all_failed_error;
};

constexpr TransportTexts kUdpTexts{
    "[dns-manager] dial UDP %s failed: %v", "[dns-manager] UDP %s success, answers=%d",
    "[dns-manager] exchange UDP %s failed: %v", "[dns-manager] all DIRECT upstreams failed",
    "all direct upstreams failed: %w"};
constexpr TransportTexts kTcpTexts{
    "[dns-manager] dial TCP %s failed: %v", "[dns-manager] TCP %s success, answers=%d",
    "[dns-manager] exchange TCP %s failed: %v", "[dns-manager] all PROXY upstreams failed",
    "all proxy upstreams failed: %w"};

// Templated on the connection type so that one QueryInTurn serves both UpstreamConnection and
// UpstreamStream.
template <class Connection>
using AsyncDial =
    std::function<boost::asio::awaitable<Result<std::unique_ptr<Connection>>>(const std::string&)>;
template <class Connection>
using AsyncExchange = std::function<boost::asio::awaitable<Result<PacketPtr>>(Connection&)>;

template <class Connection>
boost::asio::awaitable<Result<PacketPtr>> QueryInTurn(const std::vector<DNSUpstream>& upstreams,
                                                      AsyncDial<Connection> dial,
                                                      AsyncExchange<Connection> exchange,
                                                      const TransportTexts& texts) {
  // With an empty upstream list, this is the error that the final message wraps.
  Error last_error("no upstream asked");
  for (const DNSUpstream& upstream : upstreams) {
    Result<std::unique_ptr<Connection>> connection = co_await dial(upstream.address);
    if (!connection) {
      log::Debug(texts.dial_failed, upstream.address, connection.error());
      last_error = connection.error();
      continue;
    }
    Result<PacketPtr> reply = co_await exchange(**connection);
    (*connection)->Close();
    if (reply) {
      log::Debug(texts.success, upstream.address, ldns_pkt_ancount(reply->get()));
      // The first success ends the loop; later upstreams are not asked.
      co_return reply;
    }
    log::Debug(texts.exchange_failed, upstream.address, reply.error());
    last_error = reply.error();
  }
  log::Debug(texts.all_failed_log);
  // Only the last error survives. If A's dial fails and B times out, the result wraps B's
  // time-out.
  co_return Errorf(texts.all_failed_error, last_error);
}

// A dial that returns at once (a datagram socket) as the coroutine QueryInTurn awaits.
AsyncDial<UpstreamConnection> AtOnce(DialFunction dial) {
  return
      [dial = std::move(dial)](const std::string& address) -> boost::asio::awaitable<Result<ConnectionPtr>> {
        co_return dial(address);
      };
}

// A blocking exchange as the coroutine QueryInTurn awaits, for callers that may block.
template <class Exchange>
AsyncExchange<UpstreamConnection> InPlace(Exchange exchange, const ldns_pkt& request,
                                          std::chrono::milliseconds timeout, WireForms forms) {
  // request is captured by reference, so it must outlive the returned coroutine. It does in
  // QueryWithDialerUdp, because RunBlocking finishes before that function returns.
  return [exchange, &request, timeout,
          forms](UpstreamConnection& connection) -> boost::asio::awaitable<Result<PacketPtr>> {
    co_return exchange(connection, request, timeout, forms);
  };
}

// The request behind its two-byte length, so that prefix and message leave in one write.
Result<std::vector<uint8_t>> Framed(Result<std::vector<uint8_t>> wire) {
  if (!wire) return Errorf("pack request: %w", wire.error());
  // Two bytes cannot express a larger length.
  if (wire->size() > 0xffff) return Errorf("pack request: %w", Error("message longer than 65535 bytes"));
  std::vector<uint8_t> frame(2 + wire->size());
  // The length is big-endian: a 300-byte message is prefixed 0x01 0x2C.
  frame[0] = static_cast<uint8_t>(wire->size() >> 8);
  frame[1] = static_cast<uint8_t>(wire->size() & 0xff);
  std::copy(wire->begin(), wire->end(), frame.begin() + 2);
  return frame;
}

// Reads frames off a stream: each read takes whatever the stream holds (up to a whole frame), so a
// reply that arrived in one piece costs one read.
class FrameReader {
 public:
  explicit FrameReader(UpstreamStream& stream) : stream_(stream) {}

  // The next frame's message; errors name which part was cut ("read response length: %w" or
  // "read response: %w").
  boost::asio::awaitable<Result<std::span<const uint8_t>>> Next() {
    // Drops only the previous frame. Bytes read beyond it belong to the next frame and are kept.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(taken_));
    taken_ = 0;
    if (common::Status got = co_await Fill(2); !got)
      co_return Errorf("read response length: %w", got.error());
    const size_t length = (static_cast<size_t>(buffer_[0]) << 8) | buffer_[1];
    // A zero length yields an empty message, which then fails to unpack.
    if (common::Status got = co_await Fill(2 + length); !got)
      co_return Errorf("read response: %w", got.error());
    // The returned span points into buffer_ and stays valid only until the next call, which erases
    // these bytes.
    taken_ = 2 + length;
    co_return std::span<const uint8_t>(buffer_.data() + 2, length);
  }

 private:
  // Grows the buffer by at least kReadChunk per read. From empty, wanting 2 bytes reads up to
  // 1024, so a 300-byte reply that arrived whole fills both length and message at once.
  boost::asio::awaitable<common::Status> Fill(size_t wanted) {
    while (buffer_.size() < wanted) {
      const size_t had = buffer_.size();
      buffer_.resize(std::max(wanted, had + kReadChunk));
      Result<size_t> n = co_await stream_.Read(std::span(buffer_).subspan(had));
      // The buffer shrinks to the bytes actually received before the error check, so it never
      // holds unread space.
      buffer_.resize(had + (n ? *n : 0));
      if (!n) co_return n.error();
      // A read of 0 means the peer closed before the frame was complete.
      if (*n == 0) co_return common::UnexpectedEndOfStream();
    }
    co_return common::Status();
  }

  static constexpr size_t kReadChunk = 1024;
  UpstreamStream& stream_;
  std::vector<uint8_t> buffer_;
  size_t taken_ = 0;
};

// The bytes that carry `request`: the asker's own when given, packed from the message otherwise.
Result<std::vector<uint8_t>> RequestBytes(const ldns_pkt& request, const WireForms& forms) {
  // Given bytes are sent unchanged, but the reply is still matched against `request`, so both must
  // carry the same id and question.
  if (forms.request.empty()) return PackMessage(request);
  return std::vector<uint8_t>(forms.request.begin(), forms.request.end());
}

// The reply matched, also handed over as it came when `forms` asks for it.
Result<PacketPtr> Answered(Result<PacketPtr> reply, std::span<const uint8_t> bytes, const WireForms& forms) {
  // The raw bytes are copied only after the reply has matched.
  if (forms.reply != nullptr) forms.reply->assign(bytes.begin(), bytes.end());
  return reply;
}

// The caller's socket, lent to the event loop for one exchange and given back (not closed) at the end.
class BorrowedSocket {
 public:
  BorrowedSocket(const boost::asio::any_io_executor& executor, int fd) : socket_(executor) {
    // A failed assign is stored in error_ instead of thrown; callers check error() before use.
    socket_.assign(DatagramProtocolOf(fd), fd, error_);
  }
  ~BorrowedSocket() {
    boost::system::error_code ignored;
    // release hands the descriptor back without closing it; it is skipped when assign failed.
    if (socket_.is_open()) socket_.release(ignored);
  }
  BorrowedSocket(const BorrowedSocket&) = delete;
  BorrowedSocket& operator=(const BorrowedSocket&) = delete;

  boost::asio::ip::udp::socket& get() { return socket_; }
  const boost::system::error_code& error() const { return error_; }

 private:
  boost::asio::ip::udp::socket socket_;
  boost::system::error_code error_;
};

}  // namespace

boost::asio::ip::udp DatagramProtocolOf(int fd) {
  int domain = AF_INET;
  socklen_t length = sizeof(domain);
  // If getsockopt fails, domain stays AF_INET and the socket is treated as IPv4.
  getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length);
  return domain == AF_INET6 ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4();
}

std::vector<DNSUpstream> DefaultDirectUpstreams() {
  return {{"AliDNS-1", common::EndpointSetting("DNS_DIRECT_UPSTREAM_1", ZELTO_DNS_DIRECT_UPSTREAM_1)},
          {"AliDNS-2", common::EndpointSetting("DNS_DIRECT_UPSTREAM_2", ZELTO_DNS_DIRECT_UPSTREAM_2)}};
}

std::vector<DNSUpstream> DefaultProxyUpstreams() {
  return {{"GoogleDNS", common::EndpointSetting("DNS_PROXY_UPSTREAM_1", ZELTO_DNS_PROXY_UPSTREAM_1)},
          {"Cloudflare", common::EndpointSetting("DNS_PROXY_UPSTREAM_2", ZELTO_DNS_PROXY_UPSTREAM_2)}};
}

Result<PacketPtr> ExchangeUdp(UpstreamConnection& connection, const ldns_pkt& request,
                              std::chrono::milliseconds timeout, WireForms forms) {
  // One deadline covers the send and all reads, so a stream of non-matching datagrams cannot
  // stretch the exchange.
  connection.SetDeadline(std::chrono::steady_clock::now() + timeout);
  Result<std::vector<uint8_t>> wire = RequestBytes(request, forms);
  if (!wire) return Errorf("pack request: %w", wire.error());
  if (common::Status sent = WriteAll(connection, *wire); !sent)
    return Errorf("write request: %w", sent.error());

  std::vector<uint8_t> buffer(kUdpReplyBufferSize);
  for (;;) {  // ends at a matching reply or at the deadline
    Result<size_t> n = connection.Read(buffer);
    if (!n) return Errorf("read response: %w", n.error());
    // A datagram that does not parse ends the exchange with an error, while one that parses but
    // does not match is skipped.
    Result<PacketPtr> reply = UnpackMessage(std::span(buffer.data(), *n));
    if (!reply) return Errorf("unpack response: %w", reply.error());
    if (AnswersRequest(**reply, request))
      return Answered(std::move(reply), std::span(buffer.data(), *n), forms);
  }
}

Result<PacketPtr> ExchangeTcp(UpstreamConnection& connection, const ldns_pkt& request,
                              std::chrono::milliseconds timeout, WireForms forms) {
  // The stream borrows the connection, so destroying it on return leaves the connection open for
  // the caller (QueryInTurn closes it).
  const StreamPtr stream = BlockingStream(connection);
  return RunBlocking(ExchangeTcpAsync(*stream, request, timeout, forms));
}

boost::asio::awaitable<Result<PacketPtr>> ExchangeTcpAsync(UpstreamStream& stream, const ldns_pkt& request,
                                                           std::chrono::milliseconds timeout,
                                                           WireForms forms) {
  // One deadline for the whole exchange: a time-out inside a frame fails it, and the caller closes
  // the stream, so a half-read frame is never taken up again.
  stream.SetDeadline(std::chrono::steady_clock::now() + timeout);
  Result<std::vector<uint8_t>> frame = Framed(RequestBytes(request, forms));
  if (!frame) co_return frame.error();
  if (common::Status sent = co_await stream.Write(*frame); !sent)
    co_return Errorf("write request: %w", sent.error());

  FrameReader frames(stream);
  for (;;) {  // ends at a matching reply, the stream's end or the deadline
    Result<std::span<const uint8_t>> message = co_await frames.Next();
    if (!message) co_return message.error();
    Result<PacketPtr> reply = UnpackMessage(*message);
    if (!reply) co_return Errorf("unpack response: %w", reply.error());
    if (AnswersRequest(**reply, request)) co_return Answered(std::move(reply), *message, forms);
  }
}

boost::asio::awaitable<Result<PacketPtr>> ExchangeOnSocket(boost::asio::ip::udp::socket& socket,
                                                           const ldns_pkt& request,
                                                           std::chrono::milliseconds timeout,
                                                           WireForms forms) {
  using boost::asio::deferred;
  // Fixed once, so the send wait and every receive share the same time limit.
  const TimePoint deadline = std::chrono::steady_clock::now() + timeout;
  Result<std::vector<uint8_t>> wire = RequestBytes(request, forms);
  if (!wire) co_return Errorf("pack request: %w", wire.error());

  // A datagram socket takes the query at once unless its buffer is full; only then is there a wait.
  if (::send(socket.native_handle(), wire->data(), wire->size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return Errorf(
          "write request: %w",
          common::ErrorFromAsio("send", boost::system::error_code(errno, boost::system::system_category())));
    }
    auto sent = co_await AwaitIoUntil(socket.async_send(boost::asio::buffer(*wire), deferred), deadline);
    // An empty result means the deadline passed before the send finished.
    if (!sent) co_return Errorf("write request: %w", DeadlineExceeded());
    if (const auto [error, n] = *sent; error)
      co_return Errorf("write request: %w", common::ErrorFromAsio("send", error));
  }

  std::vector<uint8_t> buffer(kUdpReplyBufferSize);
  for (;;) {  // ends at a matching reply or at the deadline
    // MSG_TRUNC reports a datagram's full length, so an oversize reply is seen, not cut.
    auto received = co_await AwaitIoUntil(
        socket.async_receive(boost::asio::buffer(buffer), MSG_TRUNC, deferred), deadline);
    if (!received) co_return Errorf("read response: %w", DeadlineExceeded());
    const auto [error, n] = *received;
    if (error) co_return Errorf("read response: %w", common::ErrorFromAsio("recv", error));
    // MSG_TRUNC can report more than the buffer holds; such a reply is an error, not a cut
    // message.
    if (n > buffer.size()) {
      co_return Errorf(
          "read response: %w",
          Error(common::Sprintf("datagram of %d bytes exceeds the %d-byte buffer", n, buffer.size())));
    }
    Result<PacketPtr> reply = UnpackMessage(std::span(buffer.data(), n));
    if (!reply) co_return Errorf("unpack response: %w", reply.error());
    if (AnswersRequest(**reply, request))
      co_return Answered(std::move(reply), std::span(buffer.data(), n), forms);
  }
}

boost::asio::awaitable<Result<PacketPtr>> ExchangeOnDatagramSocket(int fd, const ldns_pkt& request,
                                                                   std::chrono::milliseconds timeout,
                                                                   WireForms forms) {
  // The descriptor is wrapped on the current coroutine's executor for this one exchange only, and
  // released unclosed afterwards.
  BorrowedSocket socket(co_await boost::asio::this_coro::executor, fd);
  // A socket that cannot be wrapped is reported as a failed write, since nothing was sent.
  if (socket.error()) co_return Errorf("write request: %w", common::ErrorFromAsio("socket", socket.error()));
  co_return co_await ExchangeOnSocket(socket.get(), request, timeout, forms);
}

Result<PacketPtr> QueryWithDialerUdp(const ldns_pkt& request, const std::vector<DNSUpstream>& upstreams,
                                     const DialFunction& dial, std::chrono::milliseconds timeout,
                                     WireForms forms) {
  // Blocks the calling thread until every upstream has been tried or one has answered.
  return RunBlocking(QueryInTurn<UpstreamConnection>(
      upstreams, AtOnce(dial), InPlace(&ExchangeUdp, request, timeout, forms), kUdpTexts));
}

Result<PacketPtr> QueryWithDialerTcp(const ldns_pkt& request, const std::vector<DNSUpstream>& upstreams,
                                     const StreamDialFunction& dial, std::chrono::milliseconds timeout,
                                     WireForms forms) {
  return RunBlocking(QueryWithDialerTcpAsync(request, upstreams, dial, timeout, forms));
}

boost::asio::awaitable<Result<PacketPtr>> QueryWithDialerUdpAsync(
    const ldns_pkt& request, const std::vector<DNSUpstream>& upstreams, DialFunction dial,
    std::chrono::milliseconds timeout, common::BlockingPool& blocking, WireForms forms) {
  // request and blocking are captured by reference; both must outlive the returned coroutine.
  AsyncExchange<UpstreamConnection> exchange =
      [&request, timeout, &blocking,
       forms](UpstreamConnection& connection) -> boost::asio::awaitable<Result<PacketPtr>> {
    // A connection with a datagram socket is served on the event loop. Any other connection runs
    // the blocking ExchangeUdp on the pool, so the loop's thread never blocks.
    if (const int fd = connection.DatagramSocket(); fd >= 0)
      co_return co_await ExchangeOnDatagramSocket(fd, request, timeout, forms);
    // The by-reference lambda is safe because it is awaited before this lambda returns.
    co_return co_await common::RunBlocking(blocking,
                                           [&] { return ExchangeUdp(connection, request, timeout, forms); });
  };
  co_return co_await QueryInTurn<UpstreamConnection>(upstreams, AtOnce(std::move(dial)), std::move(exchange),
                                                     kUdpTexts);
}

boost::asio::awaitable<Result<PacketPtr>> QueryWithDialerTcpAsync(const ldns_pkt& request,
                                                                  const std::vector<DNSUpstream>& upstreams,
                                                                  StreamDialFunction dial,
                                                                  std::chrono::milliseconds timeout,
                                                                  WireForms forms) {
  // A stream dial is already a coroutine, so dial is passed to QueryInTurn directly without
  // AtOnce.
  AsyncExchange<UpstreamStream> exchange =
      [&request, timeout, forms](UpstreamStream& stream) -> boost::asio::awaitable<Result<PacketPtr>> {
    co_return co_await ExchangeTcpAsync(stream, request, timeout, forms);
  };
  co_return co_await QueryInTurn<UpstreamStream>(upstreams, std::move(dial), std::move(exchange), kTcpTexts);
}

}  // namespace zelto::dns
