// The profiling pages under /debug/pprof/, where developers and pprof look for them:
//
//   /debug/pprof/              index of the pages (HTML)
//   cmdline                    the command line, arguments separated by NUL bytes
//   profile?seconds=N          CPU profile over N seconds (default 30), pprof format
//   heap[?seconds=N]           heap profile, pprof format (see profiles.h)
//   symbol                     symbol names for addresses sent as 0x1234+0x5678 (POST body or query)
//   goroutine                  the threads of this process and the task counters
//   trace, block, mutex,       no equivalent here: 501
//   threadcreate
//
// No page shows the content of memory: profiles carry addresses and the map of loaded files, the symbol page
// looks addresses up in symbol tables.
#pragma once

#include <chrono>

#include "client/service/common/http_server_core.h"

namespace zelto::debug {

using PageRequest = common::HttpRequest;
using PageAnswer = common::HttpAnswer;
using PageHandler = common::HttpHandler;
using common::PlainTextAnswer;

// The pages as a handler for the HTTP server. Recordings must end within `write_limit`, the server's limit
// for answering, so longer ones are refused (400).
PageHandler MakePprofPages(std::chrono::seconds write_limit);

}  // namespace zelto::debug
