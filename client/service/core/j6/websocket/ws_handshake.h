// The WebSocket parts of the upgrade exchange: the client's key and the checks on the server's answer.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <string>
#include <string_view>

#include "client/service/common/error.h"

namespace zelto::j6 {

std::string Base64(std::string_view bytes);

// A fresh Sec-WebSocket-Key; fails when the system's random source does.
common::Result<std::string> NewWebSocketKey();

// The Sec-WebSocket-Accept a server derives from `key`.
std::string WebSocketAccept(std::string_view key);

enum class UpgradeAnswer {
  kAccepted,
  kRejected,    // not a WebSocket upgrade for this key
  kBadDeflate,  // upgraded, but compression accepted with context takeover
};

struct UpgradeCheck {
  UpgradeAnswer answer = UpgradeAnswer::kRejected;
  bool compressed = false;  // permessage-deflate agreed
};

// The answer to an upgrade request that offered permessage-deflate without context takeover in both
// directions; compression is accepted only as offered.
UpgradeCheck CheckUpgradeAnswer(const boost::beast::http::response_header<>& answer, std::string_view key);

}  // namespace zelto::j6
