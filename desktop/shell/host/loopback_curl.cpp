/*
 * Sets up a libcurl easy handle so it only speaks plain HTTP without proxies or redirects. It also
 * turns a failed transfer's code into text, preferring the detail libcurl wrote into the handle's
 * error buffer.
 */
#include "desktop/shell/host/loopback_curl.h"

namespace zelto::desktop {

void set_loopback_only(CURL* curl, char (&error_buffer)[CURL_ERROR_SIZE]) {
  // An empty proxy together with NOPROXY "*" keeps out proxies, including those named in
  // environment variables.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  // Stops libcurl from using signals, which multi-threaded use of libcurl requires.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
}

std::string curl_error_text(CURLcode code, const char (&error_buffer)[CURL_ERROR_SIZE]) {
  // A non-empty buffer holds libcurl's detail for the failure; otherwise the generic text for the
  // code is used.
  return error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
}

}  // namespace zelto::desktop
