/*
 * Sends one HTTP request with libcurl. PUT streams the body through read_body; any other method
 * posts it as fields. The handle and the header list are owned by unique_ptrs, so every return
 * frees them. The answer's body is kept up to 64 KiB for error texts, and the progress callback
 * polls the cancel flag, so a cancelled transfer ends as CURLE_ABORTED_BY_CALLBACK and is reported
 * as "cancelled".
 */
#include "desktop/shell/log_upload/upload_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "desktop/shell/host/http_status.h"
#include "desktop/shell/host/loopback_curl.h"
#include "desktop/shell/host/utf8_text.h"

namespace zelto::desktop {
namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct BodyReader {
  std::string_view data;
  std::size_t offset = 0;
};

// Gives libcurl at most the buffer's size from the current offset; returning 0 at the end finishes
// the upload. For example, 40,000 bytes in 16,384-byte buffers go as 16,384, 16,384, 7,232, then
// 0.
std::size_t read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* reader = static_cast<BodyReader*>(user);
  const std::size_t take = std::min(size * count, reader->data.size() - reader->offset);
  std::memcpy(buffer, reader->data.data() + reader->offset, take);
  reader->offset += take;
  return take;
}

constexpr long kTimeoutMs = 60'000;

// An error answer's body only goes into a failure text: keep its beginning.
constexpr std::size_t kMaxResponseBody = 64 * 1024;

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  // Only the room left below the limit is appended, but the whole chunk is reported as taken,
  // because a shorter return would make libcurl fail the transfer. For example, with 65,000 bytes
  // held, a 2,000-byte chunk adds 536.
  body->append(data, std::min(size * count, kMaxResponseBody - std::min(kMaxResponseBody, body->size())));
  return size * count;
}

// libcurl asks this at least once a second, also while nothing moves; a non-zero answer ends the transfer.
int abort_when_cancelled(void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(cancelled)->load() ? 1 : 0;
}

}  // namespace

std::optional<std::string> send_upload_request(std::string_view method, const std::string& url,
                                               std::string_view content_type, std::string_view body,
                                               const UploadRequestTexts& texts,
                                               const std::atomic<bool>& cancelled) {
  constexpr std::string_view kClientFailed = "Failed to create HTTP client: ";
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::string(kClientFailed) + "the HTTP library could not start a transfer";

  // libcurl's defaults that would add headers are switched off: no Accept, no Expect: 100-continue.
  curl_slist* headers = nullptr;
  // curl_slist_append returns null on failure and leaves the old list intact, so the list built so
  // far is freed here before returning.
  for (const std::string& header :
       {"Content-Type: " + std::string(content_type), std::string("Accept:"), std::string("Expect:")}) {
    curl_slist* extended = curl_slist_append(headers, header.c_str());
    if (extended == nullptr) {
      curl_slist_free_all(headers);
      return std::string(kClientFailed) + "out of memory";
    }
    headers = extended;
  }
  // Ownership passes to the unique_ptr only once the list is complete.
  std::unique_ptr<curl_slist, HeaderListDeleter> header_list(headers);

  char error_buffer[CURL_ERROR_SIZE] = {};
  BodyReader reader{body};
  std::string response_body;
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed, so a 3xx answer ends up as a status failure below.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals, which a multithreaded program needs.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // A cancelled transfer ends at once even inside a name look-up that never answers: libcurl leaves its
  // resolver thread to finish on its own instead of waiting for it.
  curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
  // error_buffer must outlive curl_easy_perform; it is a local of this call.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());
  // Only the exact text "PUT" uploads. Every other method is sent as a POST.
  if (method == "PUT") {
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, read_body);
    curl_easy_setopt(handle, CURLOPT_READDATA, &reader);
    curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS, so body must stay alive until curl_easy_perform returns.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response_body);
  // The transfer-info callback is called only with progress enabled.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, abort_when_cancelled);
  // libcurl's callback data is a non-const pointer; abort_when_cancelled only loads through it.
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&cancelled));

  const CURLcode code = curl_easy_perform(handle);
  if (code == CURLE_ABORTED_BY_CALLBACK) return std::string(texts.transport_failed) + "cancelled";
  if (code != CURLE_OK) {
    return std::string(texts.transport_failed) + curl_error_text(code, error_buffer);
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // Only 2xx counts as success; 1xx and 3xx land in the status failure too.
  if (status >= 200 && status <= 299) return std::nullopt;
  return std::string(texts.status_failed) + "status=" + http_status_text(status) +
         ", body=" + to_valid_utf8(response_body);
}

}  // namespace zelto::desktop
