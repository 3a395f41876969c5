/*
 * Test doubles for the DNS manager: a route table that answers from a fixed map and collects
 * learnt addresses under a lock, helpers that pack and build replies, and a dialer whose
 * connections pass each written query to a responder and keep its answer for the next read. A
 * connection holds a reference to its dialer's responder, so the dialer must outlive every
 * connection it gives.
 */
#include "client/service/core/dns/testing/fake_dns_ports.h"

#include "client/service/common/net_errors.h"
#include "client/service/core/dns/testing/dns_packet_fixture.h"
#include "client/service/core/dns/wire_codec.h"

namespace zelto::dns::testing {

RouteTarget FakeRouteTable::Match(std::string_view name) {
  // routes_ is only read after construction, so no lock is taken.
  const auto found = routes_.find(std::string(name));
  return found == routes_.end() ? fallback_ : found->second;
}

// The name is ignored; only the addresses are kept, in arrival order.
void FakeRouteTable::AddDirectIp(std::string_view, std::span<const std::string> ips) {
  std::lock_guard lock(mu_);
  direct_ips_.insert(direct_ips_.end(), ips.begin(), ips.end());
}

void FakeRouteTable::AddProxyIp(std::span<const std::string> ips) {
  std::lock_guard lock(mu_);
  proxy_ips_.insert(proxy_ips_.end(), ips.begin(), ips.end());
}

// Returns a copy taken under the lock, so a test can read while the manager still adds.
std::vector<std::string> FakeRouteTable::direct_ips() const {
  std::lock_guard lock(mu_);
  return direct_ips_;
}

std::vector<std::string> FakeRouteTable::proxy_ips() const {
  std::lock_guard lock(mu_);
  return proxy_ips_;
}

std::vector<uint8_t> ToWire(const ldns_pkt& packet) {
  common::Result<std::vector<uint8_t>> wire = PackMessage(packet);
  // A pack failure fails the test and yields empty bytes.
  EXPECT_TRUE(wire) << wire.error().Message();
  return wire ? *wire : std::vector<uint8_t>();
}

PacketPtr ReplyTo(const ldns_pkt& query, const std::vector<std::string>& answers, ldns_pkt_rcode rcode,
                  const std::vector<std::string>& authority) {
  PacketPtr reply(ldns_pkt_new());
  CopyIdAndQuestion(query, *reply);
  ldns_pkt_set_qr(reply.get(), true);
  // RD echoes the query's flag, while RA is always set.
  ldns_pkt_set_rd(reply.get(), ldns_pkt_rd(&query));
  ldns_pkt_set_ra(reply.get(), true);
  ldns_pkt_set_rcode(reply.get(), rcode);
  for (const std::string& text : answers)
    ldns_pkt_push_rr(reply.get(), LDNS_SECTION_ANSWER, MakeRecord(text));
  for (const std::string& text : authority)
    ldns_pkt_push_rr(reply.get(), LDNS_SECTION_AUTHORITY, MakeRecord(text));
  return reply;
}

namespace {

// Answers whatever was written last: one datagram, or one length-prefixed frame.
class ScriptedConnection final : public UpstreamConnection {
 public:
  ScriptedConnection(const Responder& responder, bool framed) : responder_(responder), framed_(framed) {}

  void SetDeadline(Deadline) override {}

  common::Result<size_t> Read(std::span<uint8_t> buffer) override {
    // With nothing pending, the read reports a time-out, as a silent upstream would.
    if (pending_.empty()) return common::DeadlineExceeded();
    // A framed read takes what fits and keeps the rest. A datagram read takes all pending bytes
    // and fails if the buffer is smaller.
    const size_t n = framed_ ? std::min(buffer.size(), pending_.size()) : pending_.size();
    if (n > buffer.size()) return common::Error("datagram exceeds the buffer");
    std::copy_n(pending_.begin(), n, buffer.begin());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  common::Result<size_t> Write(std::span<const uint8_t> data) override {
    written_.insert(written_.end(), data.begin(), data.end());
    const size_t header = framed_ ? 2 : 0;
    // Bytes build up across writes, so a two-byte length prefix written alone waits for its
    // message.
    if (written_.size() <= header) return data.size();  // the length prefix alone
    common::Result<PacketPtr> query = UnpackMessage(std::span(written_).subspan(header));
    // On an unpack failure, the written bytes stay and the error is returned.
    if (!query) return query.error();
    const std::vector<uint8_t> reply = responder_(**query);
    written_.clear();
    // An empty reply queues nothing, so the next Read reports a time-out.
    if (reply.empty()) return data.size();
    if (framed_) {
      // The prefix is the length in big-endian order; a 300-byte reply gets 0x01 then 0x2c.
      pending_.push_back(static_cast<uint8_t>(reply.size() >> 8));
      pending_.push_back(static_cast<uint8_t>(reply.size() & 0xff));
    }
    pending_.insert(pending_.end(), reply.begin(), reply.end());
    return data.size();
  }

  void Close() override {}

 private:
  const Responder& responder_;
  const bool framed_;
  std::vector<uint8_t> written_;
  std::vector<uint8_t> pending_;
};

}  // namespace

common::Result<ConnectionPtr> ScriptedDialer::DialDirectUDP(const std::string& address) {
  std::lock_guard lock(mu_);
  dials_.push_back("udp " + address);
  return ConnectionPtr(std::make_unique<ScriptedConnection>(responder_, false));
}

boost::asio::awaitable<common::Result<StreamPtr>> ScriptedDialer::DialProxyTCP(const std::string& address) {
  {
    std::lock_guard lock(mu_);
    dials_.push_back("tcp " + address);
  }
  co_return BlockingStream(std::make_unique<ScriptedConnection>(responder_, true));
}

std::vector<std::string> ScriptedDialer::dials() const {
  std::lock_guard lock(mu_);
  return dials_;
}

}  // namespace zelto::dns::testing
