/*
 * Builds and checks the client side of the WebSocket opening handshake: a random 16-byte key in
 * Base64, the accept value a server must return for it, and a check of the server's response
 * header. The accept value is the SHA-1 of the key joined with a fixed GUID, in Base64.
 * CheckUpgradeAnswer first requires a 101 status, an Upgrade of websocket, an upgrade token in
 * Connection and the matching accept value. Only then does it read the permessage-deflate answer,
 * which must carry both no-context-takeover parameters. Base64 is also used for the upgrade's
 * Basic authorization.
 */
#include "client/service/core/j6/websocket/ws_handshake.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace zelto::j6 {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Connection may list several comma-separated tokens in any case, so "keep-alive, Upgrade" matches
// "upgrade".
bool HasToken(const http::response_header<>& answer, http::field name, std::string_view token) {
  for (const auto& value : http::token_list{answer[name]}) {
    if (beast::iequals(value, token)) return true;
  }
  return false;
}

}  // namespace

std::string Base64(std::string_view bytes) {
  // Four characters per three bytes rounded up, plus one for the NUL that EVP_EncodeBlock writes;
  // 16 bytes give 4*6+1 = 25, trimmed to the returned 24.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

common::Result<std::string> NewWebSocketKey() {
  std::array<unsigned char, 16> nonce;
  // RAND_bytes returns 1 only on success; on any other value no key is made from the unfilled
  // array.
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return common::Error("websocket: no random key");
  }
  return Base64({reinterpret_cast<const char*>(nonce.data()), nonce.size()});
}

std::string WebSocketAccept(std::string_view key) {
  const std::string joined = std::string(key) + std::string(kAcceptGUID);
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest;
  // SHA-1 yields 20 bytes, so the accept text is 28 Base64 characters.
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data());
  return Base64({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

UpgradeCheck CheckUpgradeAnswer(const http::response_header<>& answer, std::string_view key) {
  UpgradeCheck check;
  // Any failed condition returns the default check: kRejected, not compressed.
  if (answer.result() != http::status::switching_protocols ||
      !beast::iequals(answer[http::field::upgrade], "websocket") ||
      !HasToken(answer, http::field::connection, "upgrade") ||
      answer[http::field::sec_websocket_accept] != WebSocketAccept(key)) {
    return check;
  }
  check.answer = UpgradeAnswer::kAccepted;
  // Only the first permessage-deflate entry is read, because of the break; an answer without one
  // stays accepted and uncompressed.
  for (const auto& extension : http::ext_list{answer[http::field::sec_websocket_extensions]}) {
    if (!beast::iequals(extension.first, "permessage-deflate")) continue;
    bool server_none = false;
    bool client_none = false;
    for (const auto& param : extension.second) {
      if (beast::iequals(param.first, "server_no_context_takeover")) server_none = true;
      if (beast::iequals(param.first, "client_no_context_takeover")) client_none = true;
    }
    // The offer asked for both parameters, so an answer that drops either one is kBadDeflate and
    // compressed stays false.
    if (!server_none || !client_none) check.answer = UpgradeAnswer::kBadDeflate;
    check.compressed = server_none && client_none;
    break;
  }
  return check;
}

}  // namespace zelto::j6
