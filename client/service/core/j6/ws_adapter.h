// One path of a J6 session: a WebSocket connection to the tunnel server, seen as a message stream. It
// keeps its own heartbeat: a ping at once and then every 15 s, whose pongs give the round-trip samples;
// the connection dies by a read time-out when neither ping nor pong arrives from the server for 20 s.
// Data does not count as a sign of life, so a server must answer pings.
//
//   auto path = newWSAdapter(std::move(ws), clock, {});   // on the WebSocket's strand, after the upgrade
//   multipath->AddPath(path);                              // installs the RTT callback, starts reading
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <memory>

#include "client/service/core/j6/continuation_stream.h"
#include "client/service/core/j6/path_conn.h"
#include "client/service/core/j6/timing.h"

namespace zelto::j6 {

struct WSTimings {
  std::chrono::nanoseconds pong_wait = std::chrono::seconds(20);  // read window without ping or pong
  std::chrono::nanoseconds ping_interval = std::chrono::seconds(15);
  std::chrono::nanoseconds control_write_timeout = std::chrono::seconds(10);  // pings
};

using PlainWebSocket = boost::beast::websocket::stream<ContinuationStream<boost::asio::ip::tcp::socket>>;
using TLSWebSocket = boost::beast::websocket::stream<
    ContinuationStream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>>;

class WSAdapter : public PathConn, public RTTCallbackSetter {};

// Takes over an upgraded connection whose executor is a strand; call on that strand. Every operation of
// the adapter runs there. Reads hand out whole data messages, text and binary alike; writes send one
// binary message each.
std::shared_ptr<WSAdapter> newWSAdapter(PlainWebSocket ws, std::shared_ptr<const Clock> clock,
                                        const WSTimings& timings);
std::shared_ptr<WSAdapter> newWSAdapter(TLSWebSocket ws, std::shared_ptr<const Clock> clock,
                                        const WSTimings& timings);

}  // namespace zelto::j6
