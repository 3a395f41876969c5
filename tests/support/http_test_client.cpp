/*
 * A blocking loopback HTTP/1.1 client: a Connection owns one TCP socket with a ten-second receive
 * time-out, and Read parses successive replies with Boost.Beast out of a buffer of received bytes.
 * Fetch sends one request with Connection: close and parses everything read until the server
 * closes. ToReply lower-cases header names, so Reply::Header lookups must use lower case.
 */
#include "tests/support/http_test_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>

namespace zelto::testing::http {

namespace beast_http = boost::beast::http;

namespace {

// A repeated header keeps only its last value, since each one overwrites the map entry under its
// lower-cased name.
Reply ToReply(const beast_http::response<beast_http::string_body>& message) {
  Reply reply;
  reply.status = message.result_int();
  for (const auto& field : message) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = std::string(field.value());
  }
  reply.body = message.body();
  return reply;
}

}  // namespace

std::string Reply::Header(const std::string& name) const {
  const auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

Connection::Connection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  // The 10-second SO_RCVTIMEO makes every recv below fail with an error instead of blocking
  // forever.
  timeval limit{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

Connection::~Connection() {
  ::close(fd_);
}

void Connection::Send(const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // A failed or zero send stops silently, leaving the rest of the bytes unsent.
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void Connection::ShutdownSend() {
  ::shutdown(fd_, SHUT_WR);
}

std::optional<Reply> Connection::Read() {
  beast_http::response_parser<beast_http::string_body> parser;
  // Eager parsing lets put go on into the body once the header is complete, instead of returning
  // after the header alone.
  parser.eager(true);
  for (;;) {
    // Bytes left over from an earlier reply are parsed first; put may consume only part of
    // pending_, and the rest stays for the next Read.
    while (!pending_.empty() && !parser.is_done()) {
      boost::beast::error_code ec;
      const std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
      // need_more means the buffered bytes are not enough yet, so more must be received before
      // trying again.
      if (ec == beast_http::error::need_more) break;
      if (ec) return std::nullopt;
      pending_.erase(0, used);
    }
    if (parser.is_done()) break;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    // Both an orderly close (0) and the receive time-out (-1) end the read with no reply.
    if (n <= 0) return std::nullopt;
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
  return ToReply(parser.get());
}

bool Connection::ClosedByServer() {
  char byte;
  // Bytes still pending mean the server did send more, so this answers false without reading;
  // otherwise recv returns 0 only on an orderly close and waits up to the time-out.
  return pending_.empty() && ::recv(fd_, &byte, 1, 0) == 0;
}

std::optional<std::string> Connection::ReadToEnd() {
  std::string received;
  for (;;) {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n == 0) return received;
    // A reset after data is treated as the end of the stream; any other error, including the
    // time-out, gives nullopt.
    if (n < 0) return errno == ECONNRESET ? std::optional(received) : std::nullopt;
    received.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<Reply> Fetch(std::uint16_t port, const Request& request) {
  Connection connection(port);
  if (!connection.connected()) return std::nullopt;
  const std::string host = request.host.empty() ? "127.0.0.1:" + std::to_string(port) : request.host;
  connection.Send(request.method + " " + request.target + " HTTP/1.1\r\nHost: " + host +
                  "\r\nConnection: close\r\nContent-Length: " + std::to_string(request.body.size()) +
                  "\r\n\r\n" + request.body);
  const auto received = connection.ReadToEnd();
  if (!received) return std::nullopt;

  beast_http::response_parser<beast_http::string_body> parser;
  parser.eager(true);
  // The body limit is raised to 64 MiB so large test bodies parse.
  parser.body_limit(64 * 1024 * 1024);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(*received), ec);
  // A reply framed by neither Content-Length nor chunking ends at the close, so put_eof tells the
  // parser the stream ended.
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return std::nullopt;

  return ToReply(parser.get());
}

}  // namespace zelto::testing::http
