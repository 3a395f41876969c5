// A byte-stream connection as the tunnel client hands it out: a multiplexer stream, the SOCKS5 UDP framing
// over one, or the multipath connection under a multiplexer session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "client/service/common/error.h"
#include "client/service/common/net_errors.h"
#include "client/service/core/j6/path_conn.h"
#include "client/service/core/j6/timing.h"

namespace zelto::j6 {

class NetConn {
 public:
  virtual ~NetConn() = default;

  // Up to buffer.size() bytes; EndOfStream() (net_error.h) once the far end has finished.
  virtual boost::asio::awaitable<common::Result<std::size_t>> Read(std::span<std::byte> buffer) = 0;
  // All of `buffer`, or an error.
  virtual boost::asio::awaitable<common::Result<std::size_t>> Write(std::span<const std::byte> buffer) = 0;
  virtual common::Status Close() = 0;

  virtual NetAddr LocalAddr() const = 0;
  virtual NetAddr RemoteAddr() const = 0;

  // Deadlines on the connection's clock; none clears. Past a deadline, waits end with a time-out error.
  virtual common::Status SetDeadline(std::optional<TimePoint> deadline) = 0;
  virtual common::Status SetReadDeadline(std::optional<TimePoint> deadline) = 0;
  virtual common::Status SetWriteDeadline(std::optional<TimePoint> deadline) = 0;
};

// A connection whose received data arrives in units (one multiplexer frame each) and can be read a unit
// at a time; Read never returns bytes of two units at once.
class UnitConn : public NetConn {
 public:
  // The unread rest of the next unit, whole.
  virtual boost::asio::awaitable<common::Result<std::vector<std::byte>>> ReadUnit() = 0;
};

// A connection that carries messages (the multipath connection): several written with one call, each
// stays a message of its own.
class MessageConn {
 public:
  virtual boost::asio::awaitable<common::Result<std::size_t>> WriteMessages(
      std::span<const std::span<const std::byte>> messages) = 0;

 protected:
  ~MessageConn() = default;
};

// Reads until `buffer` is full. Ends with EndOfStream() when the stream ends before the first byte and
// with UnexpectedEndOfStream() when it ends part-way.
boost::asio::awaitable<common::Status> ReadFull(NetConn& conn, std::span<std::byte> buffer);

using common::UnexpectedEndOfStream;
// Reading or writing a connection after its own Close.
using common::ClosedPipe;

}  // namespace zelto::j6
