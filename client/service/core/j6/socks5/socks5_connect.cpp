#include "client/service/core/j6/socks5/socks5_connect.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "client/service/common/format.h"
#include "client/service/core/j6/socks5/socks5_codec.h"
#include "client/service/core/j6/socks5/udp_tunnel_conn.h"
#include "client/service/log/log.h"

namespace zelto::j6 {

namespace asio = boost::asio;

namespace {

// The server's method selection, which the offered method (no authentication) makes the whole of the
// handshake on its side.
asio::awaitable<common::Status> ReadSelection(UnitConn& stream, const clientSelector& selector) {
  std::array<std::byte, 2> selection{};
  if (auto got = co_await ReadFull(stream, selection); !got.ok()) co_return got.error();
  if (selection[0] != static_cast<std::byte>(kSocks5Version)) co_return ErrBadVersion();
  co_return selector.OnSelected(std::to_integer<std::uint8_t>(selection[1]), stream);
}

// The log and error texts of one command.
struct CommandTexts {
  std::uint8_t command;
  const char* write_failed_log;
  const char* write_failed;
  const char* reply_failed_log;
  const char* reply_failed;
  const char* refused_log;
  const char* refused;
};

constexpr CommandTexts kConnect{kSocks5CmdConnect,           "[socks5] CONNECT request write failed: %v",
                                "socks5 request failed: %w", "[socks5] CONNECT reply read failed: %v",
                                "socks5 reply failed: %w",   "[socks5] CONNECT failed: reply=%d",
                                "socks5 connect failed: %d"};
constexpr CommandTexts kUDPAssociate{kSocks5CmdUDPAssociate,
                                     "[socks5] UDP ASSOCIATE request write failed: %v",
                                     "socks5 udp associate request failed: %w",
                                     "[socks5] UDP ASSOCIATE reply read failed: %v",
                                     "socks5 udp associate reply failed: %w",
                                     "[socks5] UDP ASSOCIATE failed: reply=%d",
                                     "socks5 udp associate failed: %d"};

// Reads the reply to the request; on failure the stream is closed and the error returned.
asio::awaitable<common::Result<Socks5Reply>> ReadReply(UnitConn& stream, const CommandTexts& texts) {
  auto reply = co_await ReadSocks5Reply(stream);
  if (!reply.ok()) {
    (void)stream.Close();
    log::Error(texts.reply_failed_log, reply.error());
    co_return common::Errorf(texts.reply_failed, reply.error());
  }
  if (reply->code != 0) {
    (void)stream.Close();
    log::Error(texts.refused_log, reply->code);
    co_return common::Errorf(texts.refused, reply->code);
  }
  co_return reply;
}

}  // namespace

asio::awaitable<common::Result<std::shared_ptr<NetConn>>> socks5Connect(std::shared_ptr<UnitConn> stream,
                                                                        std::string network,
                                                                        std::string address) {
  log::Trace("[socks5] handshake -> %s://%s", network, address);
  std::string lower = network;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const bool udp = lower.starts_with("udp");
  const CommandTexts& texts = udp ? kUDPAssociate : kConnect;
  auto target = parseAddr(address);
  if (!target.ok()) {
    (void)stream->Close();
    co_return common::Errorf("invalid address: %w", target.error());
  }
  auto request = Socks5Request(texts.command, *target);
  if (!request.ok()) {
    (void)stream->Close();
    log::Error(texts.write_failed_log, request.error());
    co_return common::Errorf(texts.write_failed, request.error());
  }
  // The greeting and the request leave together: the one method offered asks for no exchange of its own,
  // so the selection and the reply come back after one round trip through the tunnel instead of two.
  const clientSelector selector;
  std::vector<std::byte> opening = Socks5Greeting(selector);
  opening.insert(opening.end(), request->begin(), request->end());
  common::Status shaken;
  if (auto sent = co_await stream->Write(opening); !sent.ok()) shaken = sent.error();
  if (shaken.ok()) shaken = co_await ReadSelection(*stream, selector);
  if (!shaken.ok()) {
    (void)stream->Close();
    log::Error("[socks5] handshake failed: %v", shaken.error());
    co_return common::Errorf("socks5 handshake failed: %w", shaken.error());
  }
  if (udp) {
    log::Trace("[socks5] UDP ASSOCIATE -> %s", address);
  } else {
    log::Trace("[socks5] TCP CONNECT -> %s", address);
  }
  auto reply = co_await ReadReply(*stream, texts);
  if (!reply.ok()) co_return reply.error();
  if (!udp) {
    log::Trace("[socks5] CONNECT <- ok");
    co_return std::shared_ptr<NetConn>(stream);
  }
  log::Trace("[socks5] UDP ASSOCIATE <- ok (relay: %s)", ToGoString(reply->bound));
  co_return std::shared_ptr<NetConn>(std::make_shared<udpTunnelConn>(stream, std::move(*target)));
}

}  // namespace zelto::j6
