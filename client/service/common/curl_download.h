// What every plain download of the service (rule lists, the GeoIP database) asks of libcurl: http(s) only,
// also across redirects; IPv4; TCP keep-alive; never through a proxy, whatever the environment says; no
// signals (downloads run on worker threads).
#pragma once

#include <curl/curl.h>

#include <chrono>

namespace zelto::common {

struct DownloadLimits {
  std::chrono::milliseconds total;    // the whole request
  std::chrono::milliseconds connect;  // the connection alone
  long max_redirects = 10;
};

// libcurl's process set-up, once: curl_easy_init would otherwise run it unsynchronised on first use.
void InitCurlOnce();

// Applies the shared options for a GET of `url`; `error_buffer` (CURL_ERROR_SIZE bytes) receives libcurl's
// message on failure. The caller adds its own body handling.
void ApplyDownloadOptions(CURL* curl, const char* url, const DownloadLimits& limits, char* error_buffer);

}  // namespace zelto::common
