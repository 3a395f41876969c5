/*
 * Checks the Go-style formatter against fixed expected texts: each verb and flag, the markers
 * written for a wrong, missing or extra argument, the text of durations, and how Errorf keeps the
 * %w error as a cause. Two local types show the ToGoString hook. One is a struct that prints
 * through Sprintf itself. The other is an enum whose name prints under %s and %v while %d gives
 * its number. An enum without the hook prints as a plain integer.
 */
#include "client/service/common/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace zelto::common {
namespace {

using namespace std::chrono_literals;

struct Endpoint {
  std::string host;
  int port;
};
// Found by argument-dependent look-up because it sits in the same namespace as Endpoint, so
// MakeFormatArg makes a String argument and %v gives "{h 443}".
std::string ToGoString(const Endpoint& e) {
  return Sprintf("{%s %d}", e.host, e.port);
}

// Has ToGoString, so MakeFormatArg stores both name and number (numbered is true): %s and %v print
// UP or DOWN, while %d prints 2 for kDown.
enum class Direction { kUp = 1, kDown = 2 };
std::string ToGoString(Direction d) {
  return d == Direction::kUp ? "UP" : "DOWN";
}
// No ToGoString here, so MakeFormatArg takes the plain enum branch and makes an Int; %v and %d
// both give 7.
enum class Plain { kSeven = 7 };

TEST(Sprintf, VerbsAsGoWritesThem) {
  const Error cause("connection refused");
  const std::optional<Error> none;
  // All cases are formatted while the array is built, then compared in one loop, so one failing
  // case does not hide the others.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s=%d", "k", 42), "k=42"},
      {Sprintf("%v %v %v", true, -7, 2.5), "true -7 2.5"},
      {Sprintf("%v|%v|%v", 1e6, 123456.0, 0.0001), "1e+06|123456|0.0001"},
      {Sprintf("%v", 0.00001234), "1.234e-05"},
      {Sprintf("%.2f MB", 3.14159), "3.14 MB"},
      {Sprintf("%+.1f|%e|%06.2f", 2.25, 1234.5, -1.5), "+2.2|1.234500e+03|-01.50"},
      // Every integer digit of the largest doubles (Go prints them all).
      {Sprintf("%.100f", 1e308),
       std::string(
           "100000000000000001097906362944045541740492309677311846336810682903157585404911491537163328"
           "978494688899061249669721172515611590283743140088328307009198146046031271664502933027185697"
           "489699588559043338384466165001178426897626212945177628091195786707458122783970171784415105"
           "291802893207873272974885715430223118336.") +
           std::string(100, '0')},
      {Sprintf("%.2f", -1.7976931348623157e308),
       "-17976931348623157081452742373170435679807056752584499659891747680315726078002853876058955"
       "863276687817154045895351438246423432132688946418276846754670353751698604991057655128207624"
       "549009038932894407586850845513394230458323690322294816580855933212334827479782620414472316"
       "8738177180919299881250404026184124858368.00"},
      {Sprintf("%q", "say \"hi\"\n\t\\"), R"("say \"hi\"\n\t\\")"},
      {Sprintf("%q", "中文 ok"), "\"中文 ok\""},
      {Sprintf("%q", std::string("\x01\xff", 2)), R"("\x01\xff")"},
      {Sprintf("%w", cause), "connection refused"},
      {Sprintf("%v", none), "<nil>"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%v / %s", 90s, 250ms), "1m30s / 250ms"},
      {Sprintf("100%% done"), "100% done"},
      {Sprintf("%5d|%-5d|%05d|%x|%X", 42, 42, -42, 255, 255), "   42|42   |-0042|ff|FF"},
      {Sprintf("%8s|%-4s|%.2s", "abc", "ab", "abcdef"), "     abc|ab  |ab"},
      {Sprintf("%v", Endpoint{"h", 443}), "{h 443}"},
      {Sprintf("%s %v %d", Direction::kUp, Direction::kDown, Direction::kDown), "UP DOWN 2"},
      {Sprintf("%v %d", Plain::kSeven, Plain::kSeven), "7 7"},
      {Sprintf("%t", false), "false"},
      {Sprintf("%d", std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, MismatchesAreMarkedInsteadOfMisprinted) {
  // A verb that does not fit the argument's kind writes the verb, the kind and the value instead
  // of a converted text.
  EXPECT_EQ(Sprintf("%d", "text"), "%!d(string=text)");
  EXPECT_EQ(Sprintf("%s and %d", "one"), "one and %!d(MISSING)");
  // The format is finished first, then the leftover argument is appended with its kind; a signed
  // integer is named int.
  EXPECT_EQ(Sprintf("%s", "a", 2), "a%!(EXTRA int=2)");
  EXPECT_EQ(Sprintf("%w", "not an error"), "%!w(string=not an error)");
  // An empty optional<Error> becomes a Nil argument: %v prints <nil> for it, but %s marks it as a
  // mismatch.
  EXPECT_EQ(Sprintf("%s", std::optional<Error>{}), "%!s(<nil>)");
  EXPECT_EQ(Sprintf("trailing %"), "trailing %!(NOVERB)");
}

TEST(FormatDuration, MatchesGo) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5µs"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {2s, "2s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {3723500ms, "1h2m3.5s"},
      {-90s, "-1m30s"},
      {100ms + 1ns, "100.000001ms"},
  };
  // The count is streamed so that a failure shows which duration, in nanoseconds, gave the wrong
  // text.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(Errorf, WrapsTheErrorGivenToW) {
  // HasErrnoInChain(13) holding on outer, two causes down, depends on Errorf keeping the %w
  // argument as the cause at each level.
  const Error root = Error("permission denied").WithErrno(13);
  const Error wrapped = Errorf("read storage file: %w", root);
  const Error outer = Errorf("load: %w", wrapped);

  EXPECT_EQ(outer.Message(), "load: read storage file: permission denied");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), "read storage file: permission denied");
  EXPECT_TRUE(outer.HasErrnoInChain(13));
  EXPECT_FALSE(outer.IsTimeoutInChain());

  // %v keeps the text but not the cause, as in Go.
  EXPECT_EQ(Errorf("failed: %v", root).Cause(), nullptr);
}

}  // namespace
}  // namespace zelto::common
