// A blocking HTTP/1.1 client on 127.0.0.1 for tests of our loopback servers. Every read is bounded by a
// receive time-out, so a server fault fails a test instead of hanging it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace zelto::testing::http {

struct Request {
  std::string method = "GET";
  std::string target;
  std::string body{};
  std::string host{};  // empty: 127.0.0.1 and the port
};

struct Reply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& name) const;
};

// A connection to 127.0.0.1:`port`.
class Connection {
 public:
  explicit Connection(std::uint16_t port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }
  void Send(const std::string& bytes);
  // Shuts down the sending side only (a half close): answers can still be read.
  void ShutdownSend();
  // The next answer on this connection (several may follow each other); nullopt when the connection ends
  // first or nothing comes within the time-out.
  std::optional<Reply> Read();
  // Everything the server sends until it closes the connection; nullopt when it does not close in time.
  std::optional<std::string> ReadToEnd();
  // True when the server closed the connection without sending anything more.
  bool ClosedByServer();

 private:
  int fd_;
  bool connected_ = false;
  std::string pending_;  // received bytes not yet parsed into an answer
};

// One request on a connection of its own ("Connection: close"); nullopt when no whole answer comes back.
std::optional<Reply> Fetch(std::uint16_t port, const Request& request);

}  // namespace zelto::testing::http
