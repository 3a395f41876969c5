// What the loopback HTTP servers share: opening the listener and reading one whole request, with the
// same answers to requests that cannot be read.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <string_view>

#include "client/service/common/error.h"

namespace zelto::common {

// Opens, binds (with address reuse) and listens. The failure reads "listen tcp <shown>: <step>: <reason>".
Status ListenTcp(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& endpoint,
                 std::string_view shown_address);

enum class RequestRead {
  kComplete,
  kPeerGone,   // closed, reset, timed out or cancelled: nothing to answer
  kTooLarge,   // over the parser's body limit: answer 413 and close
  kMalformed,  // answer 400 and close
};

// Reads the header, answers "Expect: 100-continue", then reads the body. `header_read` runs once the header
// is in (or failed), before any body byte is awaited: the connection is no longer idle from then on.
boost::asio::awaitable<RequestRead> ReadRequest(
    boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
    boost::beast::http::request_parser<boost::beast::http::string_body>& parser,
    const std::function<void()>& header_read);

}  // namespace zelto::common
