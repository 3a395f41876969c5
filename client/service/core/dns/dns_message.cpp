/*
 * Builds question names as text exactly as ldns_rdf2str writes them, either from an ldns name or
 * straight from uncompressed wire bytes, then strips one trailing dot so both routes give the same
 * Question. The remaining functions edit ldns packets in place: raising TTLs to a floor section by
 * section, and replacing a reply's id and question section with the query's.
 */
#include "client/service/core/dns/dns_message.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace zelto::dns {

PacketPtr ClonePacket(const ldns_pkt& packet) {
  return PacketPtr(ldns_pkt_clone(&packet));
}

namespace {

bool IsPrintable(unsigned char c) {
  return c > ' ' && c < 0x7f;  // isascii && isgraph, without a call per byte
}

bool NeedsEscape(unsigned char c) {
  return c == '.' || c == ';' || c == '(' || c == ')' || c == '\\' || !IsPrintable(c);
}

// Appends a label's byte as ldns_rdf2str writes it.
void AppendLabelByte(std::string& text, unsigned char c) {
  // Printable bytes that need escaping, such as '.', get a backslash. The rest become \DDD in
  // decimal, e.g. a space gives \032, and the 5-byte buffer holds the backslash, three digits and
  // the NUL.
  if (!NeedsEscape(c)) {
    text.push_back(static_cast<char>(c));
  } else if (IsPrintable(c)) {
    text.push_back('\\');
    text.push_back(static_cast<char>(c));
  } else {
    char escaped[5];
    std::snprintf(escaped, sizeof(escaped), "\\%03u", c);
    text.append(escaped);
  }
}

// An uncompressed name in wire form in presentation form, as ldns_rdf2str writes it (escapes included),
// without its formatting machinery: every question the manager answers passes through here.
std::string WireNameText(std::span<const uint8_t> name) {
  const uint8_t* data = name.data();
  const size_t size = name.size();
  // A name longer than LDNS_MAX_DOMAINLEN gives an empty string; a single byte is the root label.
  if (size > LDNS_MAX_DOMAINLEN) return "";
  if (size == 1) return ".";
  std::string text;
  text.reserve(size);
  size_t at = 0;
  while (at < size && data[at] > 0) {
    // A length byte claiming more than remains is cut to the remaining bytes, so reading stays
    // inside the span.
    const size_t length = std::min<size_t>(data[at++], size - at);
    const std::span<const uint8_t> label(data + at, length);
    if (std::none_of(label.begin(), label.end(), NeedsEscape)) {  // most labels: copied whole
      text.append(reinterpret_cast<const char*>(label.data()), label.size());
    } else {
      for (const uint8_t c : label) AppendLabelByte(text, c);
    }
    at += length;
    if (at < size) text.push_back('.');
  }
  return text;
}

// The same for a name as ldns holds it.
std::string DnameText(const ldns_rdf* name) {
  // A null rdf, or anything other than a DNAME, is formatted by ldns_rdf2str; if that yields
  // nothing, the text is empty.
  if (name == nullptr || ldns_rdf_get_type(name) != LDNS_RDF_TYPE_DNAME) {
    std::string text;
    if (char* formatted = ldns_rdf2str(name)) {
      text = formatted;
      std::free(formatted);
    }
    return text;
  }
  return WireNameText(std::span(ldns_rdf_data(name), ldns_rdf_size(name)));
}

// The question for a name in presentation form, without one trailing ".".
Question QuestionNamed(std::string name, uint16_t type) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return Question{std::move(name), type};
}

}  // namespace

std::optional<Question> FirstQuestion(const ldns_pkt& packet) {
  const ldns_rr_list* questions = ldns_pkt_question(&packet);
  if (questions == nullptr || ldns_rr_list_rr_count(questions) == 0) return std::nullopt;
  const ldns_rr* first = ldns_rr_list_rr(questions, 0);
  return QuestionNamed(DnameText(ldns_rr_owner(first)), static_cast<uint16_t>(ldns_rr_get_type(first)));
}

Question QuestionFromWire(std::span<const uint8_t> name, uint16_t type) {
  return QuestionNamed(WireNameText(name), type);
}

namespace {

void RaiseTtls(ldns_rr_list* section, uint32_t floor) {
  if (section == nullptr) return;
  for (size_t i = 0; i < ldns_rr_list_rr_count(section); ++i) {
    ldns_rr* record = ldns_rr_list_rr(section, i);
    if (ldns_rr_get_type(record) == LDNS_RR_TYPE_OPT) continue;
    // Only TTLs below the floor change: with a floor of 3600, 60 becomes 3600 and 86400 stays.
    if (ldns_rr_ttl(record) < floor) ldns_rr_set_ttl(record, floor);
  }
}

}  // namespace

void EnforceMinTtl(ldns_pkt& packet, uint32_t floor) {
  RaiseTtls(ldns_pkt_answer(&packet), floor);
  RaiseTtls(ldns_pkt_authority(&packet), floor);
  RaiseTtls(ldns_pkt_additional(&packet), floor);
}

void CopyIdAndQuestion(const ldns_pkt& query, ldns_pkt& reply) {
  ldns_pkt_set_id(&reply, ldns_pkt_id(&query));
  ldns_rr_list* copy = ldns_rr_list_clone(ldns_pkt_question(&query));
  // A query with no question list still leaves the reply with an empty list and a qdcount of 0.
  if (copy == nullptr) copy = ldns_rr_list_new();
  // The reply's previous question list is freed here before being replaced, so the reply holds
  // only the copy.
  ldns_rr_list_deep_free(ldns_pkt_question(&reply));
  ldns_pkt_set_question(&reply, copy);
  ldns_pkt_set_qdcount(&reply, static_cast<uint16_t>(ldns_rr_list_rr_count(copy)));
}

}  // namespace zelto::dns
