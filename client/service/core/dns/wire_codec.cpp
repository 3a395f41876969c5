#include "client/service/core/dns/wire_codec.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace zelto::dns {
namespace {

constexpr size_t kHeaderSize = 12;
constexpr uint8_t kMaxLabelLength = 63;                // longer length bytes are compression pointers
constexpr size_t kMaxNameLength = LDNS_MAX_DOMAINLEN;  // in wire form

uint8_t AsciiLower(uint8_t c) {
  return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c - 'A' + 'a') : c;
}

uint16_t Read16(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// The offset just past the name at `at`: its labels up to the root or up to a compression pointer.
std::optional<size_t> SkipName(std::span<const uint8_t> message, size_t at) {
  for (;;) {
    if (at >= message.size()) return std::nullopt;
    const uint8_t length = message[at];
    if (length == 0) return at + 1;
    if ((length & 0xc0) == 0xc0) return at + 2 <= message.size() ? std::optional(at + 2) : std::nullopt;
    if (length > kMaxLabelLength) return std::nullopt;  // a label type nobody uses
    at += 1 + length;
  }
}

// Where the question sections of `a` and `b` end, when they are alike as WithQueryIdAndQuestion needs.
std::optional<size_t> AlikeQuestionsEnd(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() < kHeaderSize || b.size() < kHeaderSize) return std::nullopt;
  const uint16_t count = Read16(a, 4);
  if (Read16(b, 4) != count) return std::nullopt;
  const size_t limit = std::min(a.size(), b.size());
  size_t at = kHeaderSize;
  for (uint16_t question = 0; question < count; ++question) {
    for (;;) {  // the name, label by label, up to the root
      if (at >= limit) return std::nullopt;
      const uint8_t length = a[at];
      if (b[at] != length || length > kMaxLabelLength || at + 1 + length > limit) return std::nullopt;
      for (size_t i = at + 1; i <= at + length; ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return std::nullopt;
      }
      at += 1 + length;
      if (length == 0) break;
    }
    if (at + 4 > limit || Read16(a, at) != Read16(b, at)) return std::nullopt;  // the type; the class is free
    at += 4;
  }
  return at;
}

}  // namespace

common::Result<std::vector<uint8_t>> PackMessage(const ldns_pkt& packet) {
  uint8_t* raw = nullptr;
  size_t size = 0;
  const ldns_status status = ldns_pkt2wire(&raw, &packet, &size);
  const std::unique_ptr<uint8_t, decltype(&std::free)> owned(raw, &std::free);
  if (status != LDNS_STATUS_OK) return common::Error(ldns_get_errorstr_by_id(status));
  return std::vector<uint8_t>(raw, raw + size);
}

common::Result<PacketPtr> UnpackMessage(std::span<const uint8_t> bytes) {
  ldns_pkt* packet = nullptr;
  const ldns_status status = ldns_wire2pkt(&packet, bytes.data(), bytes.size());
  if (status != LDNS_STATUS_OK) return common::Error(ldns_get_errorstr_by_id(status));
  return PacketPtr(packet);
}

namespace {

// Calls `visit` with the offset of each record's type field, in order, and answers whether the records
// the header counts end exactly where `message` ends.
template <class Visit>
bool WalkRecords(std::span<const uint8_t> message, Visit visit) {
  if (message.size() < kHeaderSize) return false;
  size_t at = kHeaderSize;
  for (uint16_t question = 0; question < Read16(message, 4); ++question) {
    const std::optional<size_t> name_end = SkipName(message, at);
    if (!name_end) return false;
    at = *name_end + 4;  // type, class
  }
  const size_t records = size_t{Read16(message, 6)} + Read16(message, 8) + Read16(message, 10);
  for (size_t record = 0; record < records; ++record) {
    const std::optional<size_t> name_end = SkipName(message, at);
    if (!name_end || *name_end + 10 > message.size()) return false;  // type, class, TTL, data length
    visit(*name_end);
    at = *name_end + 10 + Read16(message, *name_end + 8);
  }
  return at == message.size();
}

}  // namespace

bool IsWholeMessage(std::span<const uint8_t> message) {
  return WalkRecords(message, [](size_t) {});
}

std::optional<WireQuestion> PlainQueryQuestion(std::span<const uint8_t> message) {
  if (message.size() < kHeaderSize || Read16(message, 4) != 1 || Read16(message, 6) != 0 ||
      Read16(message, 8) != 0 || Read16(message, 10) > 1) {
    return std::nullopt;
  }
  size_t at = kHeaderSize;
  while (at < message.size() && message[at] != 0) {
    if (message[at] > kMaxLabelLength) return std::nullopt;  // compressed, or a label type nobody uses
    at += 1 + message[at];
  }
  const size_t name_end = at + 1;
  if (name_end + 4 > message.size() || name_end - kHeaderSize > kMaxNameLength) return std::nullopt;
  // The only records past the question are additional ones: at most one, and that an OPT record.
  bool only_opt = true;
  const bool whole = WalkRecords(
      message, [&](size_t type_at) { only_opt = only_opt && Read16(message, type_at) == LDNS_RR_TYPE_OPT; });
  if (!whole || !only_opt) return std::nullopt;
  return WireQuestion{message.subspan(kHeaderSize, name_end - kHeaderSize), Read16(message, name_end)};
}

bool RaiseTtlsInPlace(std::span<uint8_t> message, uint32_t floor) {
  if (!IsWholeMessage(message)) return false;
  WalkRecords(message, [message, floor](size_t type_at) {
    const uint16_t type = Read16(message, type_at);
    if (type == LDNS_RR_TYPE_OPT || type == LDNS_RR_TYPE_TSIG) return;
    const size_t ttl_at = type_at + 4;
    const uint32_t ttl = uint32_t{Read16(message, ttl_at)} << 16 | Read16(message, ttl_at + 2);
    if (ttl >= floor) return;
    for (int i = 0; i < 4; ++i) message[ttl_at + i] = static_cast<uint8_t>(floor >> (24 - 8 * i));
  });
  return true;
}

std::optional<std::vector<uint8_t>> WithQueryIdAndQuestion(std::span<const uint8_t> reply,
                                                           std::span<const uint8_t> query) {
  const std::optional<size_t> questions_end = AlikeQuestionsEnd(reply, query);
  if (!questions_end) return std::nullopt;
  std::vector<uint8_t> answer(reply.begin(), reply.end());
  std::copy_n(query.begin(), 2, answer.begin());  // the id
  std::copy(query.begin() + kHeaderSize, query.begin() + static_cast<std::ptrdiff_t>(*questions_end),
            answer.begin() + kHeaderSize);
  return answer;
}

}  // namespace zelto::dns
