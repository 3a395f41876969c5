// The set-up and removal against a recording stand-in of the network layer: the calls, their order and
// values, and which failures end a set-up.
#include "client/service/core/route/default_routes.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "client/service/common/format.h"

namespace zelto::route {
namespace {

using common::Sprintf;
using common::Status;

// Every override first logs its operation name and arguments in the shared call list, then
// answers. An operation whose name is in `failing` returns the error "<name> broke", and the
// lookups answer with the adapter that Adapter builds.
class RecordingNetwork final : public NetworkOperations {
 public:
  // The test and the RecordingNetwork owned by DefaultRoutes share this state, so a test can read
  // the log and change failures or the adapter's presence after DefaultRoutes has been built.
  struct Shared {
    std::mutex mu;
    std::vector<std::string> calls;
    std::set<std::string> failing;  // operation names that fail
    bool adapter_present = true;
  };
  explicit RecordingNetwork(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // The limit is formatted with %v. With the default kTunAdapterWait of 3000 ms it is logged as
  // "3s", which is what the wait test expects.
  common::Result<platform::NetworkAdapter> WaitForAdapter(std::string_view name,
                                                          std::chrono::milliseconds limit) override {
    if (auto failed = Record("WaitForAdapter", Sprintf("%s %v", name, limit)); !failed.ok())
      return failed.error();
    return Adapter(name);
  }
  common::Result<platform::NetworkAdapter> GetAdapterByName(std::string_view name) override {
    if (auto failed = Record("GetAdapterByName", std::string(name)); !failed.ok()) return failed.error();
    return Adapter(name);
  }
  Status SetAdapterIP(const platform::NetworkAdapter& a, std::string_view ip, std::uint8_t prefix) override {
    return Record("SetAdapterIP", Sprintf("%d %s/%d", a.InterfaceIndex, ip, prefix));
  }
  Status SetAdapterIPv6Address(const platform::NetworkAdapter& a, std::string_view ip,
                               std::uint8_t prefix) override {
    return Record("SetAdapterIPv6Address", Sprintf("%d %s/%d", a.InterfaceIndex, ip, prefix));
  }
  Status SetAdapterMetric(const platform::NetworkAdapter& a, std::uint32_t metric) override {
    return Record("SetAdapterMetric", Sprintf("%d %d", a.InterfaceIndex, metric));
  }
  Status SetAdapterIPv6Metric(const platform::NetworkAdapter& a, std::uint32_t metric) override {
    return Record("SetAdapterIPv6Metric", Sprintf("%d %d", a.InterfaceIndex, metric));
  }
  Status SetInterfaceDnsSettings(const platform::NetworkAdapter& a, std::string_view dns) override {
    return Record("SetInterfaceDnsSettings", Sprintf("%d %s", a.InterfaceIndex, dns));
  }
  Status SetInterfaceDnsSettingsIPv6(const platform::NetworkAdapter& a, std::string_view dns) override {
    return Record("SetInterfaceDnsSettingsIPv6", Sprintf("%d %s", a.InterfaceIndex, dns));
  }
  Status RevertInterfaceDnsSettings(const platform::NetworkAdapter& a) override {
    return Record("RevertInterfaceDnsSettings", Sprintf("%d", a.InterfaceIndex));
  }
  // On success it answers true, reporting that a kept configuration was put back.
  common::Result<bool> RestoreKeptDnsConfiguration() override {
    if (auto failed = Record("RestoreKeptDnsConfiguration", ""); !failed.ok()) return failed.error();
    return true;
  }
  Status KeepDnsConfiguration() override { return Record("KeepDnsConfiguration", ""); }
  Status AddRoute(std::string_view dest, std::uint8_t prefix, std::string_view hop, std::uint32_t index,
                  std::uint32_t metric) override {
    return Record("AddRoute", Sprintf("%s/%d via %s if %d metric %d", dest, prefix, hop, index, metric));
  }
  Status DeleteRoute(std::string_view dest, std::uint8_t prefix, std::string_view hop,
                     std::uint32_t index) override {
    return Record("DeleteRoute", Sprintf("%s/%d via %s if %d", dest, prefix, hop, index));
  }
  Status AddIPv6Route(std::string_view dest, std::uint8_t prefix, std::string_view hop, std::uint32_t index,
                      std::uint32_t metric) override {
    return Record("AddIPv6Route", Sprintf("%s/%d via %s if %d metric %d", dest, prefix, hop, index, metric));
  }
  Status DeleteIPv6Route(std::string_view dest, std::uint8_t prefix, std::string_view hop,
                         std::uint32_t index) override {
    return Record("DeleteIPv6Route", Sprintf("%s/%d via %s if %d", dest, prefix, hop, index));
  }
  common::Result<std::vector<platform::RouteEntry>> GetRouteTable() override {
    if (auto failed = Record("GetRouteTable", ""); !failed.ok()) return failed.error();
    return std::vector<platform::RouteEntry>{{"0.0.0.0", 0, "203.0.113.1", 2, 100}};
  }
  // Answers the uplink cl0 (index 2) and the adapter itself. Set-up loosens only cl0, which is why
  // the expected calls have one SetReversePathFilter for cl0 and none for the adapter.
  common::Result<std::vector<platform::NetworkAdapter>> GetAdapters() override {
    if (auto failed = Record("GetAdapters", ""); !failed.ok()) return failed.error();
    platform::NetworkAdapter uplink;
    uplink.InterfaceIndex = 2;
    uplink.FriendlyName = "cl0";
    return std::vector<platform::NetworkAdapter>{uplink, *Adapter("wintun777")};
  }
  // Answers 1 as the filter's value before the change. Removal writes that value back, which gives
  // "SetReversePathFilter cl0 1" in kRemovalCalls.
  common::Result<int> SetReversePathFilter(std::string_view name, int value) override {
    if (auto failed = Record("SetReversePathFilter", Sprintf("%s %d", name, value)); !failed.ok()) {
      return failed.error();
    }
    return 1;
  }
  Status FlushDNSCache() override { return Record("FlushDNSCache", ""); }

 private:
  // The call is logged before the failure is decided, so the log shows a failed attempt too. This
  // is how the tests see the AddRoute that broke and then the calls that took its changes back.
  Status Record(const std::string& operation, const std::string& arguments) {
    std::lock_guard lock(shared_->mu);
    shared_->calls.push_back(arguments.empty() ? operation : operation + " " + arguments);
    if (shared_->failing.count(operation) != 0) return common::Error(operation + " broke");
    return {};
  }
  // The adapter's index and LUID are both 7, which is the "7" in every expected call. With
  // adapter_present false, both lookups fail with "adapter not found by name: <name>".
  common::Result<platform::NetworkAdapter> Adapter(std::string_view name) {
    std::lock_guard lock(shared_->mu);
    if (!shared_->adapter_present) return common::Errorf("adapter not found by name: %s", name);
    platform::NetworkAdapter adapter;
    adapter.InterfaceIndex = 7;
    adapter.LUID = 7;
    adapter.FriendlyName = std::string(name);
    return adapter;
  }
  std::shared_ptr<Shared> shared_;
};

// shared_ is declared before routes_, so it is initialised first and can be handed to the
// RecordingNetwork that DefaultRoutes takes over.
class DefaultRoutesTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingNetwork::Shared> shared_ = std::make_shared<RecordingNetwork::Shared>();
  DefaultRoutes routes_{std::make_unique<RecordingNetwork>(shared_)};
  // Calls empties the log as it returns it. Each expectation therefore sees only the calls made
  // since the previous Calls.
  std::vector<std::string> Calls() {
    std::lock_guard lock(shared_->mu);
    return std::exchange(shared_->calls, {});
  }
};

// The order of a set-up in which every step succeeds. The adapter lookup and the keeping of the
// DNS come first, since they are the two failures that leave nothing changed. The IPv4 address,
// metric and DNS follow, then the route table and adapters that find the uplinks, and the uplink
// filter is loosened to 2 before both IPv4 halves. IPv6 comes after that, and the cache flush
// comes last.
const std::vector<std::string> kSetupCalls = {
    "GetAdapterByName wintun777",
    "KeepDnsConfiguration",
    "SetAdapterIP 7 198.18.0.1/32",
    "SetAdapterMetric 7 1",
    "SetInterfaceDnsSettings 7 198.18.0.2",
    "SetInterfaceDnsSettingsIPv6 7 fd18::2",
    "GetRouteTable",
    "GetAdapters",
    "SetReversePathFilter cl0 2",
    "AddRoute 0.0.0.0/1 via 198.18.0.1 if 7 metric 1",
    "AddRoute 128.0.0.0/1 via 198.18.0.1 if 7 metric 1",
    "SetAdapterIPv6Address 7 fd18::1/128",
    "AddIPv6Route ::/1 via :: if 7 metric 1",
    "AddIPv6Route 8000::/1 via :: if 7 metric 1",
    "SetAdapterIPv6Metric 7 1",
    "FlushDNSCache",
};

// The order of a removal: both IPv4 halves, then both IPv6 halves, then the uplink filter back to
// its recorded 1, the DNS reverted on the adapter, and the flush.
const std::vector<std::string> kRemovalCalls = {
    "GetAdapterByName wintun777",
    "DeleteRoute 0.0.0.0/1 via 198.18.0.1 if 7",
    "DeleteRoute 128.0.0.0/1 via 198.18.0.1 if 7",
    "DeleteIPv6Route ::/1 via :: if 7",
    "DeleteIPv6Route 8000::/1 via :: if 7",
    "SetReversePathFilter cl0 1",
    "RevertInterfaceDnsSettings 7",
    "FlushDNSCache",
};

TEST_F(DefaultRoutesTest, SetupAndRemovalMakeTheirCallsInOrder) {
  ASSERT_TRUE(routes_.setSystemDefaultRoute("198.18.0.1", "wintun777").ok());
  EXPECT_EQ(Calls(), kSetupCalls);
  ASSERT_TRUE(routes_.removeSystemDefaultRoute("198.18.0.1", "wintun777").ok());
  EXPECT_EQ(Calls(), kRemovalCalls);
}

// Apart from the lookup, the DNS keeping, the uplink steps and AddRoute, every step fails here,
// and set-up still returns ok. The later steps still run, so these failures are only warnings.
TEST_F(DefaultRoutesTest, SetupSucceedsWhenEveryStepButTheIPv4RouteFails) {
  shared_->failing = {"SetAdapterIP",
                      "SetAdapterMetric",
                      "SetInterfaceDnsSettings",
                      "SetInterfaceDnsSettingsIPv6",
                      "GetRouteTable",
                      "SetAdapterIPv6Address",
                      "AddIPv6Route",
                      "SetAdapterIPv6Metric",
                      "FlushDNSCache"};
  ASSERT_TRUE(routes_.setSystemDefaultRoute("198.18.0.1", "wintun777").ok());
  const auto calls = Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "SetAdapterIPv6Metric 7 1"), calls.end());
  EXPECT_EQ(calls.back(), "FlushDNSCache");
}

TEST_F(DefaultRoutesTest, FailedIPv4RouteFailsTheSetupAndTakesItsChangesBack) {
  shared_->failing = {"AddRoute"};
  const auto status = routes_.setSystemDefaultRoute("198.18.0.1", "wintun777");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Message(), "failed to add IPv4 default route: AddRoute broke");
  const auto calls = Calls();
  // Only the last 7 calls are compared. The earlier ones are the usual set-up steps up to the
  // failing AddRoute.
  const std::vector<std::string> tail(calls.end() - 7, calls.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{
                "AddRoute 0.0.0.0/1 via 198.18.0.1 if 7 metric 1",
                "DeleteRoute 0.0.0.0/1 via 198.18.0.1 if 7", "DeleteRoute 128.0.0.0/1 via 198.18.0.1 if 7",
                "DeleteIPv6Route ::/1 via :: if 7", "DeleteIPv6Route 8000::/1 via :: if 7",
                "SetReversePathFilter cl0 1", "RevertInterfaceDnsSettings 7"}));
}

// Only the lookup is logged. No DNS keeping, address or route call is made when the adapter is
// missing.
TEST_F(DefaultRoutesTest, MissingAdapterFailsTheSetupBeforeAnyChange) {
  shared_->adapter_present = false;
  const auto status = routes_.setSystemDefaultRoute("198.18.0.1", "wintun777");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Message(),
            "failed to get adapter information: adapter not found by name: wintun777");
  EXPECT_EQ(Calls(), std::vector<std::string>{"GetAdapterByName wintun777"});
}

// A full data folder: without the kept original the stop could not put the DNS back, so nothing starts.
TEST_F(DefaultRoutesTest, DnsSettingsThatCannotBeKeptFailTheSetupBeforeAnyChange) {
  shared_->failing = {"KeepDnsConfiguration"};
  const auto status = routes_.setSystemDefaultRoute("198.18.0.1", "wintun777");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Message(), "failed to keep the original DNS settings: KeepDnsConfiguration broke");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"GetAdapterByName wintun777", "KeepDnsConfiguration"}));
}

// The journal cannot take the uplink's original: the uplink is put back, the DNS reverted, no route added.
TEST(DefaultRoutesJournalTest, AnUnwritableJournalFailsTheSetupAndTakesItsChangesBack) {
  // The journal path lies in a folder that does not exist, so journalling cl0's original fails
  // when the file is opened. This happens after the filter has already been set to 2.
  auto shared = std::make_shared<RecordingNetwork::Shared>();
  DefaultRoutes routes(std::make_unique<RecordingNetwork>(shared), kTunAdapterWait, [] {
    return std::filesystem::path("/nonexistent-zelto-folder/network_changes.journal");
  });
  const auto status = routes.setSystemDefaultRoute("198.18.0.1", "wintun777");
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(
      status.error().Message().starts_with("failed to journal the uplink filters: rp_filter of cl0: open "))
      << status.error().Message();
  // The filter was loosened and then put back at once, the DNS was reverted, and no AddRoute
  // follows.
  const std::vector<std::string> tail(shared->calls.end() - 3, shared->calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"SetReversePathFilter cl0 2", "SetReversePathFilter cl0 1",
                                            "RevertInterfaceDnsSettings 7"}));
}

// Without the adapter, removal makes no route deletions and no per-adapter DNS revert. It still
// restores the uplink filter, which needs only the uplink's name, and falls back to
// RestoreKeptDnsConfiguration before the flush.
TEST_F(DefaultRoutesTest, RemovalWithoutAdapterStillRestoresDnsAndFlushes) {
  ASSERT_TRUE(routes_.setSystemDefaultRoute("198.18.0.1", "wintun777").ok());
  (void)Calls();
  shared_->adapter_present = false;
  ASSERT_TRUE(routes_.removeSystemDefaultRoute("198.18.0.1", "wintun777").ok());
  EXPECT_EQ(Calls(), (std::vector<std::string>{"GetAdapterByName wintun777", "SetReversePathFilter cl0 1",
                                               "RestoreKeptDnsConfiguration", "FlushDNSCache"}));
}

// This runs without a set-up first. DeleteRoute failing marks only ipv4_route, the IPv6 deletions
// still succeed, and the flush error is kept with its message.
TEST_F(DefaultRoutesTest, RemovalReportsEachStepThatFailed) {
  shared_->failing = {"DeleteRoute", "FlushDNSCache"};
  const RemovalReport failed = routes_.RemoveAndReport("198.18.0.1", "wintun777");
  EXPECT_TRUE(failed.adapter_found);
  EXPECT_FALSE(failed.ipv4_route.ok());
  EXPECT_TRUE(failed.ipv6_route.ok());
  EXPECT_EQ(failed.dns_flush.error().Message(), "FlushDNSCache broke");

  shared_->failing = {};
  shared_->adapter_present = false;
  // With no adapter found, both route fields carry an error even though no delete was attempted,
  // while the flush still runs.
  const RemovalReport without_adapter = routes_.RemoveAndReport("198.18.0.1", "wintun777");
  EXPECT_FALSE(without_adapter.adapter_found);
  EXPECT_FALSE(without_adapter.ipv4_route.ok());
  EXPECT_FALSE(without_adapter.ipv6_route.ok());
  EXPECT_TRUE(without_adapter.dns_flush.ok());
  // The removal the VPN's stop uses still never fails.
  EXPECT_TRUE(routes_.removeSystemDefaultRoute("198.18.0.1", "wintun777").ok());
}

// The second set-up finds cl0 already loosened and does not loosen it again. The single restore
// therefore writes back 1, the value from before the first set-up, and not the 2 it was set to.
TEST_F(DefaultRoutesTest, ResumeLoosensTheUplinkOnceAndRestoresItsFirstValue) {
  ASSERT_TRUE(routes_.setSystemDefaultRoute("198.18.0.1", "wintun777").ok());
  ASSERT_TRUE(routes_.setSystemDefaultRoute("198.18.0.1", "wintun777").ok());
  ASSERT_TRUE(routes_.removeSystemDefaultRoute("198.18.0.1", "wintun777").ok());
  int loosened = 0, restored = 0;
  for (const auto& call : Calls()) {
    loosened += call == "SetReversePathFilter cl0 2";
    restored += call == "SetReversePathFilter cl0 1";
  }
  EXPECT_EQ(loosened, 1);
  EXPECT_EQ(restored, 1);
}

// The wait's own error comes back without any prefix added.
TEST_F(DefaultRoutesTest, WaitForTunAdapterReturnsTheWaitsErrorUnchanged) {
  shared_->failing = {"WaitForAdapter"};
  const auto status = routes_.WaitForTunAdapter("wintun777");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Message(), "WaitForAdapter broke");
  EXPECT_EQ(Calls(), std::vector<std::string>{"WaitForAdapter wintun777 3s"});
}

// There are 8 threads of 5 rounds each, so 40 operations in all. Because (i + round) % 2
// alternates, each thread alternates set-up and removal, with even-numbered threads starting on a
// set-up.
TEST_F(DefaultRoutesTest, ConcurrentSetupsAndRemovalsNeverInterleave) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      for (int round = 0; round < 5; ++round) {
        if ((i + round) % 2 == 0) {
          (void)routes_.setSystemDefaultRoute("198.18.0.1", "wintun777");
        } else {
          (void)routes_.removeSystemDefaultRoute("198.18.0.1", "wintun777");
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The log must split into whole set-ups and whole removals. A second set-up in a row loosens nothing
  // (the uplink is already loose), a removal after a removal restores nothing.
  auto calls = Calls();
  // at is the position in the log where the next whole block must start.
  std::size_t at = 0;
  int blocks = 0;
  // matches walks `expected` against the log from `at`. A call listed in `optional` may be absent,
  // and any other mismatch rejects the block. On success it moves `at` past the block. Example: a
  // set-up right after a set-up lacks "SetReversePathFilter cl0 2", so that entry is skipped and
  // the next expected call is compared at the same position.
  auto matches = [&calls, &at](const std::vector<std::string>& expected, std::set<std::string> optional) {
    std::size_t i = at;
    for (const auto& call : expected) {
      if (i < calls.size() && calls[i] == call) {
        ++i;
      } else if (optional.count(call) == 0) {
        return false;
      }
    }
    at = i;
    return true;
  };
  // Each pass either consumes one whole block or stops the test through the ASSERT, so the loop
  // cannot spin on an unmatched call.
  while (at < calls.size()) {
    const bool whole = matches(kSetupCalls, {"SetReversePathFilter cl0 2"}) ||
                       matches(kRemovalCalls, {"SetReversePathFilter cl0 1"});
    ASSERT_TRUE(whole) << "interleaved at call " << at << ": " << calls[at];
    ++blocks;
  }
  // 40 blocks means that every one of the 40 operations appears exactly once, as a whole.
  EXPECT_EQ(blocks, 40);
}

TEST(DefaultRoutesJournalTest, AKilledRunsLoosenedUplinkIsRestoredAtTheNextStart) {
  // The process id in the name keeps concurrent runs of this test from sharing a journal, and the
  // remove clears a file left by an earlier run.
  const auto journal = std::filesystem::temp_directory_path() /
                       ("route-journal-test-" + std::to_string(::getpid()) + ".journal");
  std::filesystem::remove(journal);
  auto shared = std::make_shared<RecordingNetwork::Shared>();
  {
    DefaultRoutes killed(std::make_unique<RecordingNetwork>(shared), kTunAdapterWait,
                         [&] { return journal; });
    ASSERT_TRUE(killed.setSystemDefaultRoute("198.18.0.1", "wintun777").ok());
    // No removal: the process "dies" here.
  }
  // One entry is expected: cl0's original filter, written before its loosening and never cleared,
  // because no removal ran.
  ASSERT_EQ(ChangeJournal([&] { return journal; }).Load().size(), 1u);
  shared->calls.clear();

  DefaultRoutes next(std::make_unique<RecordingNetwork>(shared), kTunAdapterWait, [&] { return journal; });
  // The filter is restored from the journal before the kept DNS is restored, and the journal file
  // is deleted afterwards.
  next.RestoreDnsAfterUncleanExit();
  EXPECT_EQ(shared->calls,
            (std::vector<std::string>{"SetReversePathFilter cl0 1", "RestoreKeptDnsConfiguration"}));
  EXPECT_FALSE(std::filesystem::exists(journal));

  // A clean removal leaves no journal behind.
  ASSERT_TRUE(next.setSystemDefaultRoute("198.18.0.1", "wintun777").ok());
  // The journal exists while the uplink is loosened and is removed by the clean removal that
  // restores the uplink.
  EXPECT_TRUE(std::filesystem::exists(journal));
  ASSERT_TRUE(next.removeSystemDefaultRoute("198.18.0.1", "wintun777").ok());
  EXPECT_FALSE(std::filesystem::exists(journal));
}

// Entries are lines of three space-separated fields. A key with a space in it ("bad name") is
// refused, and Load skips a last line cut short without its value.
TEST(ChangeJournalTest, KeepsEntriesInOrderAndSkipsATornLine) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("change-journal-test-" + std::to_string(::getpid()) + ".journal");
  std::filesystem::remove(path);
  ChangeJournal journal([&] { return path; });
  ASSERT_TRUE(journal.Record({"rp_filter", "eth0", "1"}).ok());
  ASSERT_TRUE(journal.Record({"rp_filter", "eth1", "0"}).ok());
  EXPECT_FALSE(journal.Record({"rp_filter", "bad name", "0"}).ok());
  { std::ofstream(path, std::ios::app) << "rp_filter eth2"; }  // cut short by a kill
  const auto entries = journal.Load();
  // Only eth0 and eth1 are loaded. eth1's original is "0", and the torn eth2 line is dropped.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].key, "eth0");
  EXPECT_EQ(entries[1].original, "0");
  journal.Clear();
  EXPECT_TRUE(journal.Load().empty());
  // A journal whose path function gives an empty path still answers ok to Record.
  EXPECT_TRUE(ChangeJournal([] { return std::filesystem::path(); }).Record({"rp_filter", "x", "1"}).ok());
}

// A disk that takes only part of a line (here a file-size limit just past the first entry): the part is
// taken back, so the next entry is not read as one torn line with it.
TEST(ChangeJournalTest, AShortWriteLeavesNoPartOfItsLine) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("change-journal-short-" + std::to_string(::getpid()) + ".journal");
  std::filesystem::remove(path);
  ChangeJournal journal([&] { return path; });
  ASSERT_TRUE(journal.Record({"rp_filter", "eth0", "1"}).ok());
  const auto size = std::filesystem::file_size(path);

  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  // The file-size limit is set 5 bytes past the current size, so the second line fits only in
  // part. SIGXFSZ is ignored, so the write fails with an error instead of ending the process.
  const rlimit tight{size + 5, old_limit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  const Status refused = journal.Record({"rp_filter", "eth1", "0"});
  // The limit and the handler are put back before any assertion, so a failing check cannot leave
  // them in place for later tests.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(refused.ok());
  // The partly written bytes were taken back: the size is exactly what it was after the first
  // entry.
  EXPECT_EQ(std::filesystem::file_size(path), size);
  ASSERT_TRUE(journal.Record({"rp_filter", "eth2", "0"}).ok());
  const auto entries = journal.Load();
  // eth2 is read as the second whole entry, with no torn eth1 part in front of it.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].key, "eth2");
  journal.Clear();
}

}  // namespace
}  // namespace zelto::route
