// A tunnel node: an identifier, a display name and a J6 tunnel URL ("j6wss://[user@]host[:port][/path]
// ?addrs=a,b,..."). The URL's user part is the credential the tunnel handshake sends; it never appears in
// a log record whole (see MaskTokenInURL).
#pragma once

#include <string>

#include "client/service/core/config/go_json.h"

namespace zelto::config {

struct SimpleTunnel {
  std::string ID;    // "id": 8 lower-case hexadecimal characters when generated here
  std::string Name;  // "name": any text, may be empty
  std::string URL;   // "url"

  bool operator==(const SimpleTunnel&) const = default;
};

// Keys in the order "id", "name", "url".
template <class Json>
void to_json(Json& j, const SimpleTunnel& tunnel) {
  j = Json{{"id", tunnel.ID}, {"name", tunnel.Name}, {"url", tunnel.URL}};
}

template <class Json>
void from_json(const Json& j, SimpleTunnel& tunnel) {
  if (!detail::IsRecord(j, "SimpleTunnel")) return;
  detail::DecodeMember(j, "id", tunnel.ID);
  detail::DecodeMember(j, "name", tunnel.Name);
  detail::DecodeMember(j, "url", tunnel.URL);
}

// "{id name url}" as %v prints it, with the URL masked.
std::string ToGoString(const SimpleTunnel& tunnel);

// The first 8 characters of a random UUID (version 4) in its canonical lower-case form. A failing random
// source ends the process (FailFatally).
std::string GenerateSimpleTunnelID();

}  // namespace zelto::config
