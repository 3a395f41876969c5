// One path of a J6 session: a WebSocket connection to the tunnel server, seen as a message stream. It
// keeps its own heartbeat: a ping at once and then every 15 s, whose pongs give the round-trip samples;
// the connection dies by a read time-out when neither ping nor pong arrives from the server for 20 s.
// Data does not count as a sign of life, so a server must answer pings.
//
// The framing is our own (ws_frame, ws_deflate) from the end of the upgrade on: each message goes out as
// one write of frames of at most 4096 payload bytes, compressed when the upgrade agreed to it.
//
//   auto path = newWSAdapter(std::move(upgraded), clock, {});  // on the connection's strand
//   multipath->AddPath(path);                                   // installs the RTT callback, starts reading
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "client/service/core/j6/continuation_stream.h"
#include "client/service/core/j6/path_conn.h"
#include "client/service/core/j6/timing.h"

namespace zelto::j6 {

struct WSTimings {
  std::chrono::nanoseconds pong_wait = std::chrono::seconds(20);  // read window without ping or pong
  std::chrono::nanoseconds ping_interval = std::chrono::seconds(15);
  std::chrono::nanoseconds control_write_timeout = std::chrono::seconds(10);  // pings, pongs, close replies
};

using PlainStream = ContinuationStream<boost::asio::ip::tcp::socket>;
using TLSStream = ContinuationStream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

// A connection as the upgrade leaves it.
template <class Stream>
struct UpgradedConnection {
  Stream stream;
  std::vector<std::byte> received;  // what the server sent after its answer
  bool compressed = false;          // permessage-deflate agreed, without context takeover
};

class WSAdapter : public PathConn, public RTTCallbackSetter {};

// Takes over an upgraded connection whose executor is a strand; call on that strand. Every operation of
// the adapter runs there. Reads hand out whole data messages, text and binary alike; writes send one
// binary message each.
std::shared_ptr<WSAdapter> newWSAdapter(UpgradedConnection<PlainStream> conn,
                                        std::shared_ptr<const Clock> clock, const WSTimings& timings);
std::shared_ptr<WSAdapter> newWSAdapter(UpgradedConnection<TLSStream> conn,
                                        std::shared_ptr<const Clock> clock, const WSTimings& timings);

}  // namespace zelto::j6
