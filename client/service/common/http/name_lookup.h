// Name look-ups a request can give up on. getaddrinfo cannot be interrupted, and a resolver that does not
// answer holds it for the resolver file's time-outs and attempts (20 s and more); a request's limit or the
// service's stop must not wait for that. The look-up runs on glibc's own helper threads (getaddrinfo_a);
// the caller waits only while it still wants the answer, and a look-up it gave up on finishes on its own
// and is freed by a later call.
//
//   auto addresses = LookUpIPv4("example.org", [&] { return Clock::now() < deadline; });
#pragma once

#include <boost/asio/ip/address.hpp>
#include <functional>
#include <string>
#include <vector>

#include "client/service/common/error.h"

namespace zelto::common::http {

// The IPv4 addresses of `host`, as the system's resolver configuration gives them. `still_wanted` is asked
// at least every 100 ms while the look-up runs; once it answers false the call returns "look-up of <host>
// given up" at once.
Result<std::vector<boost::asio::ip::address>> LookUpIPv4(const std::string& host,
                                                         const std::function<bool()>& still_wanted);

}  // namespace zelto::common::http
