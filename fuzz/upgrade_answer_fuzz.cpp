// The tunnel server's answer to the WebSocket upgrade request: the HTTP response head as the upgrade reads
// it, then the checks on its upgrade and compression headers.
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/service/core/j6/websocket/ws_handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http = boost::beast::http;
  http::response_parser<http::empty_body> parser;
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;
  (void)parser.get().result_int();
  (void)zelto::j6::CheckUpgradeAnswer(parser.get().base(), "dGhlIHNhbXBsZSBub25jZQ==");
  return 0;
}
