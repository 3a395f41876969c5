#include "client/service/core/j6/proxy/proxy_url.h"

#include <algorithm>
#include <cctype>

#include "client/service/core/j6/tunnel_url.h"
#include "client/service/log/log.h"

namespace zelto::j6 {

std::string sanitizeTunnelURL(std::string_view url) {
  const auto parsed = ParseTunnelURL(url);
  if (!parsed) return std::string(url);
  std::string_view fragment;
  std::string_view rest = url;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::string out = parsed->Scheme;
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!out.empty()) {
    rest.remove_prefix(out.size() + 1);
    out += ':';
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto authority_end = std::min(rest.find('/'), rest.find('?'));
    const std::string_view authority = rest.substr(0, authority_end);
    const auto at = authority.rfind('@');
    out += "//";
    out += at == std::string_view::npos ? authority : authority.substr(at + 1);
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  }
  out += rest;
  if (!fragment.empty()) (out += '#') += fragment;
  return out;
}

void logTokenPresence(std::string_view url) {
  const auto parsed = ParseTunnelURL(url);
  if (!parsed) return;
  if (!parsed->HasUser) {
    log::Trace("[j6-proxy] No token in URL - anonymous connection");
  } else if (parsed->User.empty()) {
    log::Trace("[j6-proxy] WARNING: URL has User but token is empty!");
  } else {
    // The token is a credential: its length is all the log gets, never a prefix.
    log::Trace("[j6-proxy] Token in URL: %s*** (len=%d)", "", parsed->User.size());
  }
}

}  // namespace zelto::j6
