// Settings every libcurl transfer of the shell shares: all of them go to the service on loopback, so no proxy
// from the environment is ever used, no redirect is followed and only plain HTTP is spoken.
#pragma once

#include <curl/curl.h>

#include <string>

namespace zelto::desktop {

void set_loopback_only(CURL* curl, char (&error_buffer)[CURL_ERROR_SIZE]);

// libcurl's own description of a failed transfer.
std::string curl_error_text(CURLcode code, const char (&error_buffer)[CURL_ERROR_SIZE]);

}  // namespace zelto::desktop
