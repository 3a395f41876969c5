// The entry into the tunnel client: a tunnel URL becomes a Dialer around a multipath session dialer.
//
//   auto dialer = GetDialer(io.get_executor(), tunnel.url);   // connects nothing yet
//   ...
//   dialer->Close();
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "client/service/common/error.h"
#include "client/service/core/j6/proxy/multipath_ws_dialer.h"

namespace zelto::j6 {

struct Dialer {
  std::shared_ptr<multipathWSDialer> impl;  // none only in a Dialer not made by GetDialer

  // impl's DialContext; "dialer not initialized" without impl.
  boost::asio::awaitable<common::Result<std::shared_ptr<NetConn>>> DialContext(std::string network,
                                                                               std::string address) const;
  // impl's Close; no error without impl. From a plain thread (it waits for the dialer's event loop).
  common::Status Close();
};

// The errors that ask the VPN manager to switch service (kind kUnavailable), recognised through any chain.
// Only ErrDialerNotInitialized is ever produced.
const common::Error& ErrNoDialersAvailable();
const common::Error& ErrAllDialersFailed();
const common::Error& ErrDialerNotInitialized();
bool IsSwitchServiceError(const common::Error* error);

// "failed to parse tunnel URL: %w" or "no addrs in tunnel URL". `options.executor` is replaced by
// `executor`.
common::Result<Dialer> GetDialer(const boost::asio::any_io_executor& executor, std::string_view tunnel_url,
                                 DialerOptions options = {});

}  // namespace zelto::j6
