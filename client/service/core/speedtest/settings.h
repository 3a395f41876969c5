// How the speed test measures: where the speed-test network is, how long each transfer phase lasts, how many
// transfers run side by side and the limits that end a stalled test.
#pragma once

#include <chrono>
#include <string>

namespace zelto::speedtest {

struct ClientSettings {
  // Base of the speed-test network's web API: the location and the server list are asked of it.
  std::string base_url;
  // How long the download and the upload phase each last.
  std::chrono::milliseconds phase_duration{10000};
  // Transfers running side by side in each phase.
  int streams = 4;
  // Side of the "random<side>x<side>.jpg" image each download fetches, again and again until the phase ends.
  int download_side = 2000;
  // Bytes of each upload; only uploads the server has answered count.
  size_t upload_bytes = 256 * 1024;
  int latency_samples = 10;
  // Servers of the list whose latency is measured.
  int server_list_limit = 10;
  // Any one request, and the whole test.
  std::chrono::milliseconds request_limit{60000};
  std::chrono::milliseconds test_limit{120000};
};

// The build's settings; ZELTO_SPEEDTEST_BASE replaces the base, ZELTO_SPEEDTEST_PHASE_MS and
// ZELTO_SPEEDTEST_LIMIT_MS the phase duration and the whole test's limit (tests shorten them).
ClientSettings DefaultClientSettings();

}  // namespace zelto::speedtest
