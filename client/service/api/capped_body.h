// An answer body collected by libcurl up to a limit, and a transfer that a stop request cuts short.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <stop_token>
#include <string>

namespace zelto::api {

struct CappedBody {
  explicit CappedBody(std::size_t max_size) : limit(max_size) {}
  std::string text;
  std::size_t limit;
  bool overflowed = false;  // the answer was longer than `limit`; the transfer was aborted
};

// Makes `curl` append its answer body to `body` (which must outlive the transfer).
void CollectBody(CURL* curl, CappedBody& body);

// Makes `curl` abort its transfer once `stop` is requested (which must outlive the transfer).
void AbortOnStop(CURL* curl, const std::stop_token& stop);

}  // namespace zelto::api
