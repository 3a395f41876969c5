/*
 * Answers the HTTP pages under /debug/pprof/ by matching the path against a fixed table and
 * awaiting that page's coroutine. Serve parses the request target and returns the HTML index for
 * the bare prefix. Otherwise it looks the remaining name up in kPages: unknown names get 404, and
 * entries without a function get 501. Each page receives a PageCall holding the request, its
 * parsed target and the server's write limit. Recording pages refuse durations that would not end
 * before that limit, then await the profilers and send the result as a binary attachment.
 */
#include "client/service/core/debug/pprof_pages.h"

#include <array>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "client/service/common/format.h"
#include "client/service/core/debug/allocator.h"
#include "client/service/core/debug/profiles.h"
#include "client/service/core/debug/symbol_lookup.h"
#include "client/service/core/debug/task_counters.h"
#include "client/service/core/debug/thread_list.h"

namespace zelto::debug {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Both "/debug/pprof/" and the same path without the final slash open the index; any path outside
// this prefix is 404.
constexpr std::string_view kPrefix = "/debug/pprof/";
constexpr std::chrono::seconds kDefaultCPUProfileTime{30};

// Built in Serve for one page call: `request` is a reference and `target` a view into the
// request's target string, so a PageCall must not outlive the request.
struct PageCall {
  const PageRequest& request;
  boost::urls::url_view target;
  std::chrono::seconds write_limit;

  // The decoded value of the query parameter `name`; empty when absent.
  std::string Param(std::string_view name) const {
    // When the parameter is repeated, the first occurrence is taken.
    const auto found = target.params().find(name);
    return found == target.params().end() ? std::string() : std::string((*found).value);
  }
};

using PageFunction = asio::awaitable<PageAnswer> (*)(const PageCall&);

// 11 is HTTP/1.1; `file_name` becomes the download's name, "profile" or "heap" here.
PageAnswer BinaryAnswer(std::string body, std::string_view file_name) {
  PageAnswer answer{http::status::ok, 11};
  answer.set(http::field::content_type, "application/octet-stream");
  answer.set(http::field::content_disposition, common::Sprintf("attachment; filename=\"%s\"", file_name));
  answer.body() = std::move(body);
  return answer;
}

// Takes PlainTextAnswer's status and headers, then overwrites the body so the text goes out
// exactly as given, without the newline PlainTextAnswer adds to its messages.
PageAnswer TextAnswer(std::string body) {
  PageAnswer answer = PlainTextAnswer(http::status::ok, "");
  answer.body() = std::move(body);
  return answer;
}

// The whole of `text` as a number; nullopt when it is not one or does not fit.
template <class Number>
std::optional<Number> ParseNumber(std::string_view text, int base = 10) {
  Number value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Partial matches are rejected, so "2s" fails instead of reading as 2; an empty string fails
  // too, which is how an absent parameter reaches the defaults.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A recording must be answered within the server's write limit.
std::optional<PageAnswer> RefuseBeyondWriteLimit(std::chrono::seconds seconds,
                                                 std::chrono::seconds write_limit) {
  // A duration equal to the limit is refused too: with a 5-second limit, seconds=4 passes and
  // seconds=5 answers 400.
  if (seconds < write_limit) return std::nullopt;
  return PlainTextAnswer(http::status::bad_request, "profile duration exceeds server's WriteTimeout");
}

asio::awaitable<PageAnswer> AnswerRecording(asio::awaitable<common::Result<std::string>> recording,
                                            std::string_view profiler, std::string_view file_name) {
  auto profile = co_await std::move(recording);
  if (!profile) {
    co_return PlainTextAnswer(
        http::status::internal_server_error,
        common::Sprintf("Could not enable %s profiling: %s", profiler, profile.error()));
  }
  co_return BinaryAnswer(std::move(*profile), file_name);
}

asio::awaitable<PageAnswer> ServeCommandLine(const PageCall&) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  std::string arguments = content.str();
  if (!arguments.empty() && arguments.back() == '\0') arguments.pop_back();  // each argument ends in NUL
  co_return TextAnswer(std::move(arguments));
}

asio::awaitable<PageAnswer> ServeCPUProfile(const PageCall& call) {
  const auto asked = ParseNumber<std::int64_t>(call.Param("seconds"));
  // Zero, negative or unparsable values fall back to 30 seconds instead of being refused, unlike
  // the heap page: seconds=-3 records for 30 seconds.
  const std::chrono::seconds seconds =
      asked && *asked > 0 ? std::chrono::seconds(*asked) : kDefaultCPUProfileTime;
  if (auto refusal = RefuseBeyondWriteLimit(seconds, call.write_limit)) co_return *refusal;
  co_return co_await AnswerRecording(RecordCPUProfile(seconds), "CPU", "profile");
}

asio::awaitable<PageAnswer> ServeHeapProfile(const PageCall& call) {
  const std::string seconds_text = call.Param("seconds");
  std::optional<std::chrono::seconds> seconds;
  // An absent parameter selects the sampled snapshot; a present one must be a positive integer, so
  // "0" and "2s" answer 400.
  if (!seconds_text.empty()) {
    const auto asked = ParseNumber<std::int64_t>(seconds_text);
    if (!asked || *asked <= 0) {
      co_return PlainTextAnswer(http::status::bad_request,
                                "invalid value for \"seconds\" - must be a positive integer");
    }
    seconds = std::chrono::seconds(*asked);
    if (auto refusal = RefuseBeyondWriteLimit(*seconds, call.write_limit)) co_return *refusal;
  }
  // Checked after validation, so a malformed or too-long seconds value answers 400 even when no
  // heap profiler is loaded.
  if (!HeapProfiler()) co_return PlainTextAnswer(http::status::not_implemented, kNoHeapProfiler);
  if (seconds) co_return co_await AnswerRecording(RecordHeapProfile(*seconds), "heap", "heap");
  // The snapshot is sent at once, with no recording and no write-limit check.
  auto sample = SampledHeapProfile();
  if (!sample) co_return PlainTextAnswer(http::status::internal_server_error, sample.error().Message());
  co_return BinaryAnswer(std::move(*sample), "heap");
}

// pprof asks with a POST of "0x1234+0x5678" and only checks that the first line counts more than 0 symbols.
asio::awaitable<PageAnswer> ServeSymbols(const PageCall& call) {
  // Sent even when nothing resolves, so an empty request answers with this line only.
  std::string lines = "num_symbols: 1\n";
  // A POST body takes precedence; otherwise the still percent-encoded query is split, so '+' there
  // separates addresses instead of meaning a space.
  const std::string_view words = call.request.method() == http::verb::post
                                     ? std::string_view(call.request.body())
                                     : std::string_view(call.target.encoded_query());
  // The <= lets the word after the last '+', or an empty input, be visited: find gives npos, end
  // is clamped to size, and start = size + 1 ends the loop.
  for (std::size_t start = 0; start <= words.size();) {
    const std::size_t end = std::min(words.find('+', start), words.size());
    std::string_view word = words.substr(start, end - start);
    start = end + 1;
    // With a 0x or 0X prefix a word is read as hex, otherwise as decimal: "0x1a" and "26" both
    // give 26; a bare "0x" leaves an empty word that fails to parse.
    const bool hex = word.starts_with("0x") || word.starts_with("0X");
    const auto pc = ParseNumber<std::uintptr_t>(hex ? word.substr(2) : word, hex ? 16 : 10);
    // Unparsable words and address 0 are skipped, and an address without a symbol adds no line; an
    // address asked twice is listed twice.
    if (!pc || *pc == 0) continue;
    if (const auto name = SymbolAt(*pc)) lines += common::Sprintf("%#x %s\n", *pc, *name);
  }
  co_return TextAnswer(std::move(lines));
}

asio::awaitable<PageAnswer> ServeThreads(const PageCall&) {
  const auto threads = ListThreads();
  // Each thread line is the id, the state as one character and the name; a blank line then
  // separates the "name count" lines of the task counters.
  std::string text = common::Sprintf("threads: %d\n", threads.size());
  for (const ThreadInfo& thread : threads) {
    text += common::Sprintf("%d %s %s\n", thread.id, std::string(1, thread.state), thread.name);
  }
  text += "\ntask counters:\n";
  for (const auto& [name, count] : GetCounts()) text += common::Sprintf("%s %d\n", name, count);
  co_return TextAnswer(std::move(text));
}

struct Page {
  std::string_view name;
  std::string_view description;
  PageFunction serve;  // nullptr: nothing in this service corresponds to it (501)
};

// The order here is the order of the index rows; Serve compares exact names, so a trailing slash
// or any suffix makes the name unknown.
constexpr std::array<Page, 9> kPages{{
    {"cmdline", "The command line of this process, arguments separated by NUL bytes.", ServeCommandLine},
    {"profile", "CPU profile (pprof format) over ?seconds=N, 30 by default.", ServeCPUProfile},
    {"heap",
     "Heap profile (pprof format): sampled live allocations, or with ?seconds=N the allocations of N "
     "seconds.",
     ServeHeapProfile},
    {"symbol", "Symbol names of program addresses, asked as 0x1234+0x5678 in a POST body or the query.",
     ServeSymbols},
    {"goroutine", "The threads of this process and the task counters.", ServeThreads},
    {"trace", "Execution trace: not available in this service.", nullptr},
    {"block", "Blocking profile: not available in this service.", nullptr},
    {"mutex", "Lock-contention profile: not available in this service.", nullptr},
    {"threadcreate", "Thread-creation profile: not available in this service.", nullptr},
}};

PageAnswer Index() {
  std::string rows;
  for (const Page& page : kPages) {
    rows += common::Sprintf("<tr><td><a href=\"%s\">%s</a></td><td>%s</td></tr>\n", page.name, page.name,
                            page.description);
  }
  PageAnswer answer{http::status::ok, 11};
  answer.set(http::field::content_type, "text/html; charset=utf-8");
  answer.body() =
      "<html>\n<head><title>/debug/pprof/</title></head>\n<body>\n/debug/pprof/<br>\n<br>\n"
      "Profiles:<br>\n<table>\n" +
      rows + "</table>\n</body>\n</html>\n";
  return answer;
}

asio::awaitable<PageAnswer> Serve(const PageRequest& request, std::chrono::seconds write_limit) {
  // A target that is not in origin form, such as an absolute URL, answers 400.
  const auto target = boost::urls::parse_origin_form(request.target());
  if (!target) co_return PlainTextAnswer(http::status::bad_request, "Bad Request");
  const std::string path = target->path();
  if (path == kPrefix || path == kPrefix.substr(0, kPrefix.size() - 1)) co_return Index();
  if (!path.starts_with(kPrefix)) co_return PlainTextAnswer(http::status::not_found, "404 page not found");

  // "/debug/pprof/heap" leaves "heap"; "/debug/pprof/allocs" leaves "allocs", which matches no
  // page and gets the 404 below.
  const std::string_view name = std::string_view(path).substr(kPrefix.size());
  for (const Page& page : kPages) {
    if (page.name != name) continue;
    if (page.serve == nullptr) {
      co_return PlainTextAnswer(http::status::not_implemented,
                                common::Sprintf("%s: not available in this service", name));
    }
    // The temporary PageCall lives until this co_await completes, so the references inside it stay
    // valid for the whole page.
    co_return co_await page.serve(PageCall{request, *target, write_limit});
  }
  co_return PlainTextAnswer(http::status::not_found, "Unknown profile");
}

}  // namespace

// The handler copies the limit and starts one Serve coroutine per request, keeping no other state
// of its own.
PageHandler MakePprofPages(std::chrono::seconds write_limit) {
  return [write_limit](const PageRequest& request) { return Serve(request, write_limit); };
}

}  // namespace zelto::debug
