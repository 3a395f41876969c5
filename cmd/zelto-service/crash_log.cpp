/*
 * Writes crash logs in two ways. WriteCrashLog serves crashes caught in ordinary code and formats
 * with library calls and std::string. WriteSignalCrashLog runs inside a fatal-signal handler and
 * builds the same layout by hand in fixed Buffers, using only raw system calls.
 * PrepareSignalCrashLog must run first, outside any handler, to fill signal_folder and
 * signal_zone_offset and to make the first backtrace call. Both paths name the file from whole
 * Unix seconds, write through WriteAll, and fsync before closing.
 */
#include "cmd/zelto-service/crash_log.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

#include "client/service/common/format.h"
#include "client/service/core/control/http/metrics.h"
#include "client/service/log/log.h"

namespace zelto::cmd {
namespace {

constexpr char kPlatform[] = "linux/amd64";
// Sets the size of the handler's frame array, so deeper stacks are cut to the innermost 64 frames.
constexpr int kMaxSignalFrames = 64;

// The name uses whole seconds only, so two crashes in the same second share a name and the later
// open with O_TRUNC empties the earlier log.
std::filesystem::path CrashLogName(std::int64_t unix_seconds) {
  return common::Sprintf("panic-%d.log", unix_seconds);
}

// State for the signal handler, fixed beforehand: no allocation happens inside it.
char signal_folder[4096];
// This is read once, in PrepareSignalCrashLog, so a later zone or daylight-saving change does not
// reach signal crash logs.
long signal_zone_offset = 0;  // seconds east of UTC

// --- async-signal-safe formatting into a fixed buffer ---

struct Buffer {
  // Add always leaves one byte free, so the owner can put a terminating NUL at text[used], as the
  // path buffer does before open.
  char text[512];
  std::size_t used = 0;
  // Copies until the string's terminator or until the buffer is full, and drops the rest without
  // any signal.
  void Add(const char* s) {
    while (*s != '\0' && used + 1 < sizeof(text)) text[used++] = *s++;
  }
  // Collects digits least significant first, pads with zeros up to width, then emits them in
  // reverse, so AddNumber(7, 2) gives "07". The negation goes through unsigned arithmetic, so the
  // most negative long long still gets a magnitude.
  void AddNumber(long long value, int width = 0) {
    char digits[24];
    int n = 0;
    const bool negative = value < 0;
    unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value) : value;
    do {
      digits[n++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0 && n < 23);
    while (n < width && n < 23) digits[n++] = '0';
    // The sign goes before the zero padding, so -5 with width 3 prints "-005".
    if (negative) Add("-");
    while (n > 0 && used + 1 < sizeof(text)) text[used++] = digits[--n];
  }
};

// Loops because write may take only part of the data. It retries on EINTR and returns silently on
// any other error or on a zero-byte write.
void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
void CivilFromDays(long long days, long long& year, unsigned& month, unsigned& day) {
  days += 719468;
  // An era is a 400-year cycle of 146097 days. Subtracting 146096 first makes the division round
  // down for negative day counts.
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<long long>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

// Splits the local seconds into days and second-of-day with a floored remainder. For local -1,
// rest starts at -1 and becomes 86399 with days -1, which prints 1969-12-31T23:59:59.
void AddTimestamp(Buffer& out, long long unix_seconds) {
  const long long local = unix_seconds + signal_zone_offset;
  long long days = local / 86400;
  long long rest = local % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  long long year;
  unsigned month, day;
  CivilFromDays(days, year, month, day);
  out.AddNumber(year, 4);
  out.Add("-");
  out.AddNumber(month, 2);
  out.Add("-");
  out.AddNumber(day, 2);
  out.Add("T");
  out.AddNumber(rest / 3600, 2);
  out.Add(":");
  out.AddNumber(rest / 60 % 60, 2);
  out.Add(":");
  out.AddNumber(rest % 60, 2);
  // A zero offset prints "Z". Otherwise the sign and hours:minutes follow, so an offset of -18000
  // prints "-05:00".
  if (signal_zone_offset == 0) {
    out.Add("Z");
    return;
  }
  const long magnitude = signal_zone_offset < 0 ? -signal_zone_offset : signal_zone_offset;
  out.Add(signal_zone_offset < 0 ? "-" : "+");
  out.AddNumber(magnitude / 3600, 2);
  out.Add(":");
  out.AddNumber(magnitude / 60 % 60, 2);
}

// Any signal other than the five listed gets the generic text.
const char* SignalName(int signal_number) {
  switch (signal_number) {
    case SIGSEGV:
      return "SIGSEGV: segmentation violation";
    case SIGBUS:
      return "SIGBUS: bus error";
    case SIGFPE:
      return "SIGFPE: floating-point exception";
    case SIGILL:
      return "SIGILL: illegal instruction";
    case SIGABRT:
      return "SIGABRT: abort";
    default:
      return "fatal signal";
  }
}

}  // namespace

std::string FormatCrashLog(std::chrono::system_clock::time_point when, std::string_view value,
                           std::string_view stack) {
  return common::Sprintf("Panic at %s\nOS: %s\n\nError: %s\n\nStack Trace:\n%s\n",
                         control::FormatLocalTimestamp(when), kPlatform, value, stack);
}

// The call fails only when open fails. The results of the writes and of fsync do not change what
// it returns.
common::Result<std::filesystem::path> WriteCrashLog(const std::filesystem::path& folder,
                                                    std::chrono::system_clock::time_point when,
                                                    std::string_view value, std::string_view stack) {
  std::filesystem::path target = folder;
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  if (made) {
    log::Error("[PANIC] Failed to create panic log directory: %v", common::Error(made.message()));
    target = ".";
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  const std::filesystem::path path = target / CrashLogName(seconds);
  const std::string content = FormatCrashLog(when, value, stack);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return common::Errorf("open %s: %s", path.string(), std::strerror(errno));
  WriteAll(fd, content.data(), content.size());
  ::fsync(fd);
  ::close(fd);
  return path;
}

// Copies the folder into the static array, cut at 4095 bytes, so the NUL always fits.
void PrepareSignalCrashLog(const std::filesystem::path& folder) {
  const std::string text = folder.string();
  const std::size_t n = std::min(text.size(), sizeof(signal_folder) - 1);
  std::memcpy(signal_folder, text.data(), n);
  signal_folder[n] = '\0';
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // Whole minutes, as the text writes them, so the clock reading and the offset name the same instant.
  signal_zone_offset = local.tm_gmtoff / 60 * 60;
  // The first backtrace() loads the unwinder, which allocates; do it here rather than in the handler.
  void* frames[4];
  (void)::backtrace(frames, 4);
}

// Builds everything in stack Buffers from the state fixed by PrepareSignalCrashLog. If open fails,
// nothing is written, not even the stderr note.
void WriteSignalCrashLog(int signal_number) {
  const long long now = ::time(nullptr);
  ::mkdir(signal_folder, 0755);
  Buffer path;
  path.Add(signal_folder);
  path.Add("/panic-");
  path.AddNumber(now);
  path.Add(".log");
  // Add left this byte free, so the path is NUL-terminated for open.
  path.text[path.used] = '\0';
  const int fd = ::open(path.text, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  Buffer head;
  head.Add("Panic at ");
  AddTimestamp(head, now);
  head.Add("\nOS: ");
  head.Add(kPlatform);
  head.Add("\n\nError: signal ");
  head.Add(SignalName(signal_number));
  head.Add("\n\nStack Trace:\n");
  WriteAll(fd, head.text, head.used);
  void* frames[kMaxSignalFrames];
  const int count = ::backtrace(frames, kMaxSignalFrames);
  ::backtrace_symbols_fd(frames, count, fd);
  WriteAll(fd, "\n", 1);
  ::fsync(fd);
  ::close(fd);
  // The note goes to stderr only after the log has been synced and closed.
  Buffer note;
  note.Add("[PANIC] fatal signal, crash log written to: ");
  note.Add(path.text);
  note.Add("\n");
  WriteAll(STDERR_FILENO, note.text, note.used);
}

}  // namespace zelto::cmd
