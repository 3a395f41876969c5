/*
 * Fills a buffer from any NetConn by calling Read until every byte has arrived or a read fails.
 */
#include "client/service/core/j6/net_conn.h"

#include "client/service/core/j6/net_error.h"

namespace zelto::j6 {

boost::asio::awaitable<common::Status> ReadFull(NetConn& conn, std::span<std::byte> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    auto n = co_await conn.Read(buffer.subspan(got));
    if (!n.ok()) {
      // Bytes already received make the end a truncation.
      if (got > 0 && IsEndOfStream(n.error())) co_return UnexpectedEndOfStream();
      co_return n.error();
    }
    got += *n;
  }
  co_return common::Status();
}

}  // namespace zelto::j6
