#include "client/service/core/dns/wire_codec.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "client/service/common/format.h"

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

// The offsets at which the names read so far have a label or a compression pointer. Compression pointers
// must point back to one of them: a pointer into any other bytes (the header, a TTL) would make a name of
// bytes that the fast path rewrites, so the asker would read another name than the service did.
class NamePieces {
 public:
  explicit NamePieces(size_t message_size) : starts_(message_size, false) {}
  void Add(size_t at) { starts_[at] = true; }
  bool IsTarget(size_t target, size_t pointer_at) const { return target < pointer_at && starts_[target]; }

 private:
  std::vector<bool> starts_;
};

// The offset just past the name at `at`: its labels up to the root or up to a compression pointer, which
// must point back to a piece of a name read before.
std::optional<size_t> SkipName(std::span<const uint8_t> message, size_t at, NamePieces& pieces) {
  for (;;) {
    if (at >= message.size()) return std::nullopt;
    const uint8_t length = message[at];
    pieces.Add(at);
    if (length == 0) return at + 1;
    if ((length & 0xc0) == 0xc0) {
      if (at + 2 > message.size() || !pieces.IsTarget(Read16(message, at) & 0x3fff, at)) return std::nullopt;
      return at + 2;
    }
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
  // ldns keeps only the last TSIG record it takes out of the additional section and loses the others
  // (never freed): a message with several would grow the process with every copy.
  if (TsigRecords(bytes) > 1) return common::Error("more than one TSIG record");
  ldns_pkt* packet = nullptr;
  const ldns_status status = ldns_wire2pkt(&packet, bytes.data(), bytes.size());
  if (status != LDNS_STATUS_OK) return common::Error(ldns_get_errorstr_by_id(status));
  return PacketPtr(packet);
}

common::Result<PacketPtr> UnpackQuery(std::span<const uint8_t> query) {
  if (TsigRecords(query) > 0) return common::Errorf("unpack dns request: %w", common::Error("TSIG record"));
  common::Result<PacketPtr> request = UnpackMessage(query);
  if (!request) return common::Errorf("unpack dns request: %w", request.error());
  return request;
}

namespace {

// Where unpacking stops reading the data of a record of `type` whose data starts at `at` and is declared to
// end at `end`: ldns reads it field by field as the type's descriptor lists them, each field as long as its
// kind makes it (a name up to its root or first compression pointer, a string its length byte and more,
// the rest of the data for open-ended kinds), and goes on with the next record from there, which need not be
// `end`. Nothing when a field runs past `end` (unpacking fails then).
std::optional<size_t> RecordDataEnd(std::span<const uint8_t> message, uint16_t type, size_t at, size_t end,
                                    NamePieces& pieces) {
  const ldns_rr_descriptor* descriptor = ldns_rr_descript(type);
  const size_t fields = ldns_rr_descriptor_maximum(descriptor);
  // ldns counts fields in eight bits, so a type with repeated fields starts over after 256 of them.
  for (uint8_t field = 0; at < end && field < fields; ++field) {
    size_t length = 0;
    switch (ldns_rr_descriptor_field_type(descriptor, field)) {
      case LDNS_RDF_TYPE_DNAME: {
        const std::optional<size_t> name_end = SkipName(message, at, pieces);
        if (!name_end) return std::nullopt;
        at = *name_end;  // may lie past `end`: ldns reads names up to the end of the message
        continue;
      }
      case LDNS_RDF_TYPE_CLASS:
      case LDNS_RDF_TYPE_ALG:
      case LDNS_RDF_TYPE_CERTIFICATE_USAGE:
      case LDNS_RDF_TYPE_SELECTOR:
      case LDNS_RDF_TYPE_MATCHING_TYPE:
      case LDNS_RDF_TYPE_INT8:
        length = 1;
        break;
      case LDNS_RDF_TYPE_TYPE:
      case LDNS_RDF_TYPE_INT16:
      case LDNS_RDF_TYPE_CERT_ALG:
        length = 2;
        break;
      case LDNS_RDF_TYPE_TIME:
      case LDNS_RDF_TYPE_INT32:
      case LDNS_RDF_TYPE_A:
      case LDNS_RDF_TYPE_PERIOD:
        length = 4;
        break;
      case LDNS_RDF_TYPE_TSIGTIME:
      case LDNS_RDF_TYPE_EUI48:
        length = 6;
        break;
      case LDNS_RDF_TYPE_ILNP64:
      case LDNS_RDF_TYPE_EUI64:
        length = 8;
        break;
      case LDNS_RDF_TYPE_AAAA:
        length = 16;
        break;
      case LDNS_RDF_TYPE_STR:
      case LDNS_RDF_TYPE_NSEC3_SALT:
      case LDNS_RDF_TYPE_TAG:
      case LDNS_RDF_TYPE_B32_EXT:
      case LDNS_RDF_TYPE_NSEC3_NEXT_OWNER:
        length = size_t{message[at]} + 1;
        break;
      case LDNS_RDF_TYPE_INT16_DATA:
        if (at + 2 > end) return std::nullopt;
        length = size_t{Read16(message, at)} + 2;
        break;
      case LDNS_RDF_TYPE_HIP:
        if (at + 4 > end) return std::nullopt;
        length = size_t{message[at]} + Read16(message, at + 2) + 4;
        break;
      case LDNS_RDF_TYPE_APL:
      case LDNS_RDF_TYPE_B64:
      case LDNS_RDF_TYPE_HEX:
      case LDNS_RDF_TYPE_NSEC:
      case LDNS_RDF_TYPE_UNKNOWN:
      case LDNS_RDF_TYPE_SERVICE:
      case LDNS_RDF_TYPE_LOC:
      case LDNS_RDF_TYPE_WKS:
      case LDNS_RDF_TYPE_NSAP:
      case LDNS_RDF_TYPE_ATMA:
      case LDNS_RDF_TYPE_IPSECKEY:
      case LDNS_RDF_TYPE_LONG_STR:
      case LDNS_RDF_TYPE_AMTRELAY:
      case LDNS_RDF_TYPE_SVCPARAMS:
      case LDNS_RDF_TYPE_NONE:
        length = end - at;
        break;
      default:
        return std::nullopt;  // a kind this reading does not know: taken as a disagreement
    }
    if (at + length > end) return std::nullopt;
    at += length;
  }
  return at;
}

enum class Section { kAnswer, kAuthority, kAdditional };

// Calls `visit` with the section and the offset of the type field of each record as unpacking reads them,
// in order, and answers whether the records end exactly where `message` ends with each record's data
// ending where its declared length says and every name made of name bytes only (NamePieces): only then do
// this reading and ldns's see the same records, before and after the fast path rewrites the id and TTLs.
// The additional section's count drops by one with each TSIG record, as ldns counts it.
template <class Visit>
bool WalkRecords(std::span<const uint8_t> message, Visit visit) {
  if (message.size() < kHeaderSize) return false;
  NamePieces pieces(message.size());
  size_t at = kHeaderSize;
  for (uint16_t question = 0; question < Read16(message, 4); ++question) {
    const std::optional<size_t> name_end = SkipName(message, at, pieces);
    if (!name_end) return false;
    at = *name_end + 4;  // type, class
  }
  const std::pair<Section, uint16_t> sections[] = {{Section::kAnswer, Read16(message, 6)},
                                                   {Section::kAuthority, Read16(message, 8)},
                                                   {Section::kAdditional, Read16(message, 10)}};
  for (auto [section, count] : sections) {
    for (uint16_t record = 0; record < count; ++record) {
      const std::optional<size_t> name_end = SkipName(message, at, pieces);
      if (!name_end || *name_end + 10 > message.size()) return false;  // type, class, TTL, data length
      const uint16_t type = Read16(message, *name_end);
      const size_t data_at = *name_end + 10;
      const size_t data_end = data_at + Read16(message, *name_end + 8);
      if (data_end > message.size() || RecordDataEnd(message, type, data_at, data_end, pieces) != data_end) {
        return false;
      }
      visit(section, *name_end);
      at = data_end;
      if (section == Section::kAdditional && type == LDNS_RR_TYPE_TSIG) --count;
    }
  }
  return at == message.size();
}

// TsigRecords for a message WalkRecords cannot follow: ldns's own reading, record by record as unpacking
// goes, up to where it stops.
size_t TsigRecordsAsLdnsReads(std::span<const uint8_t> message) {
  size_t at = kHeaderSize;
  const auto read = [&](ldns_pkt_section section) -> std::optional<uint16_t> {
    ldns_rr* record = nullptr;
    if (ldns_wire2rr(&record, message.data(), message.size(), &at, section) != LDNS_STATUS_OK)
      return std::nullopt;
    const uint16_t type = ldns_rr_get_type(record);
    ldns_rr_free(record);
    return type;
  };
  const std::pair<ldns_pkt_section, uint16_t> sections[] = {{LDNS_SECTION_QUESTION, Read16(message, 4)},
                                                            {LDNS_SECTION_ANSWER, Read16(message, 6)},
                                                            {LDNS_SECTION_AUTHORITY, Read16(message, 8)}};
  for (auto [section, count] : sections) {
    for (uint16_t record = 0; record < count; ++record) {
      if (!read(section)) return 0;  // the additional section is never reached
    }
  }
  size_t tsig = 0;
  for (uint16_t record = 0, count = Read16(message, 10); record < count; ++record) {
    const std::optional<uint16_t> type = read(LDNS_SECTION_ADDITIONAL);
    if (!type) break;
    if (*type == LDNS_RR_TYPE_TSIG) {
      ++tsig;
      --count;  // as unpacking counts them
    }
  }
  return tsig;
}

}  // namespace

size_t TsigRecords(std::span<const uint8_t> message) {
  if (message.size() < kHeaderSize || Read16(message, 10) == 0) return 0;
  size_t tsig = 0;
  const bool followed = WalkRecords(message, [&](Section section, size_t type_at) {
    if (section == Section::kAdditional && Read16(message, type_at) == LDNS_RR_TYPE_TSIG) ++tsig;
  });
  return followed ? tsig : TsigRecordsAsLdnsReads(message);
}

bool IsWholeMessage(std::span<const uint8_t> message) {
  return WalkRecords(message, [](Section, size_t) {});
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
  const bool whole = WalkRecords(message, [&](Section, size_t type_at) {
    only_opt = only_opt && Read16(message, type_at) == LDNS_RR_TYPE_OPT;
  });
  if (!whole || !only_opt) return std::nullopt;
  return WireQuestion{message.subspan(kHeaderSize, name_end - kHeaderSize), Read16(message, name_end)};
}

bool RaiseTtlsInPlace(std::span<uint8_t> message, uint32_t floor) {
  if (!IsWholeMessage(message)) return false;
  WalkRecords(message, [message, floor](Section section, size_t type_at) {
    // What EnforceMinTtl leaves alone: OPT records anywhere, and the TSIG record that unpacking takes out of
    // the additional section (one in the answer or authority section is an ordinary record there).
    const uint16_t type = Read16(message, type_at);
    if (type == LDNS_RR_TYPE_OPT || (type == LDNS_RR_TYPE_TSIG && section == Section::kAdditional)) return;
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
