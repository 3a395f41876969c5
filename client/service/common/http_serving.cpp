/*
 * Holds the helpers the HTTP server uses to open its listening socket and to read one request off
 * a connection. ListenTcp opens, binds and listens. On the first failure it closes the acceptor
 * and returns an error naming the shown address and the step that failed. ReadRequest reads the
 * header and calls back, answers 100 Continue when asked, then reads the body. Classify then maps
 * the final error code to one of four outcomes.
 */
#include "client/service/common/http_serving.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "client/service/common/format.h"

namespace zelto::common {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// as_tuple makes each awaited operation return its error code with its result instead of throwing.
constexpr auto kTupleAwaitable = asio::as_tuple(asio::use_awaitable);

// End of stream, an aborted operation, a timeout and a reset all mean the peer is gone. An
// exceeded body limit means the request is too large, and any other error counts as malformed.
RequestRead Classify(const boost::system::error_code& ec) {
  if (!ec) return RequestRead::kComplete;
  if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted ||
      ec == beast::error::timeout || ec == asio::error::connection_reset) {
    return RequestRead::kPeerGone;
  }
  if (ec == http::error::body_limit) return RequestRead::kTooLarge;
  return RequestRead::kMalformed;
}

}  // namespace

Status ListenTcp(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, std::string_view shown_address) {
  boost::system::error_code ec;
  const char* step = "listen";
  if (acceptor.open(endpoint.protocol(), ec); !ec) {
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    step = "bind";
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) step = "listen";
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (!ec) return {};
  boost::system::error_code ignored;
  // Closing on failure leaves the acceptor closed; an error from the close itself is discarded.
  acceptor.close(ignored);
  return Errorf("listen tcp %s: %s: %s", shown_address, step, ec.message());
}

asio::awaitable<RequestRead> ReadRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                         http::request_parser<http::string_body>& parser,
                                         const std::function<void()>& header_read) {
  auto [header_error, header_bytes] =
      co_await http::async_read_header(stream, buffer, parser, kTupleAwaitable);
  // Called as soon as the header step ends, before its error is checked, so the caller learns that
  // the header phase is over even when it failed.
  header_read();
  // A parser that is done after the header has no body to read, for example a GET without a
  // Content-Length.
  if (header_error || parser.is_done()) co_return Classify(header_error);

  // The interim 100 answer uses the request's HTTP version. A failed write is not checked here;
  // the body read that follows reports the broken connection.
  if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
    co_await http::async_write(stream, go_on, kTupleAwaitable);
  }
  auto [body_error, body_bytes] = co_await http::async_read(stream, buffer, parser, kTupleAwaitable);
  // The outcome depends only on the body read, since a header error has already returned above.
  co_return Classify(body_error);
}

}  // namespace zelto::common
