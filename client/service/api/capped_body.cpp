/*
 * Installs libcurl callbacks. One appends the body into a CappedBody and aborts the transfer
 * before the limit would be passed. The other aborts the transfer once a stop token is requested.
 */
#include "client/service/api/capped_body.h"

namespace zelto::api {
namespace {

size_t AppendCapped(char* data, size_t size, size_t count, void* target) {
  auto& body = *static_cast<CappedBody*>(target);
  const size_t length = size * count;
  // A chunk that would pass the limit is dropped whole. For example, with limit 10 and 8 bytes
  // held, a 3-byte chunk aborts and 8 bytes stay.
  if (body.text.size() + length > body.limit) {
    body.overflowed = true;
    return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
  }
  body.text.append(data, length);
  return length;
}

// libcurl calls this during the transfer; a non-zero result makes it abort.
int AbortWhenStopped(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

}  // namespace

void CollectBody(CURL* curl, CappedBody& body) {
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendCapped);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
}

void AbortOnStop(CURL* curl, const std::stop_token& stop) {
  // Progress callbacks are off by default in libcurl; without this the stop token would never be
  // checked.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortWhenStopped);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::stop_token*>(&stop));
}

}  // namespace zelto::api
