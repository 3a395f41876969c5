#include "client/service/core/j6/testing/multipath_fixture.h"

#include <algorithm>

#include "client/service/common/format.h"

namespace zelto::j6::testing {

void CallbackLog::Install(MultipathConn& conn) {
  conn.SetPathShortageCallback(
      [this](int active, int total) { Add(common::Sprintf("shortage %d/%d", active, total)); });
  conn.SetStateChangeCallback([this](MultipathState old_state, MultipathState new_state) {
    Add(common::Sprintf("state %s->%s", ToString(old_state), ToString(new_state)));
  });
}

void CallbackLog::Add(std::string text) {
  {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(text));
  }
  changed_.notify_all();
}

std::vector<std::string> CallbackLog::All() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<std::string> CallbackLog::Starting(std::string_view prefix) const {
  std::vector<std::string> found;
  for (auto& text : All()) {
    if (std::string_view(text).starts_with(prefix)) found.push_back(text);
  }
  return found;
}

bool CallbackLog::WaitFor(std::string_view text, int times) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, kPatience,
                           [&] { return std::count(seen_.begin(), seen_.end(), text) >= times; });
}

MultipathFixture::MultipathFixture() : work_(io_.get_executor()) {
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

MultipathFixture::~MultipathFixture() {
  for (auto& conn : conns_) conn->Shutdown();
  work_.reset();
  for (auto& thread : threads_) thread.join();
}

std::shared_ptr<MultipathConn> MultipathFixture::NewConn(std::vector<MultipathOption> options,
                                                         const MultipathTimings& timings) {
  options.insert(options.begin(), {WithClock(clock_), WithTimings(timings)});
  conns_.push_back(NewMultipathConn(io_.get_executor(), options));
  return conns_.back();
}

std::shared_ptr<FakePath> MultipathFixture::NewPath(int n) {
  return std::make_shared<FakePath>(common::Sprintf("192.0.2.10:%d", 40000 + n),
                                    common::Sprintf("198.51.100.%d:443", n + 1));
}

std::future<common::Result<std::size_t>> MultipathFixture::StartWrite(std::shared_ptr<MultipathConn> conn,
                                                                      std::string text) {
  return Start([conn, text] { return conn->Write(std::as_bytes(std::span(text))); });
}

std::future<common::Result<std::string>> MultipathFixture::StartRead(std::shared_ptr<MultipathConn> conn,
                                                                     std::size_t size) {
  return Start([conn, size]() -> boost::asio::awaitable<common::Result<std::string>> {
    std::vector<std::byte> buffer(size);
    auto n = co_await conn->Read(buffer);
    if (!n) co_return n.error();
    co_return Text(std::span(buffer).first(*n));
  });
}

bool MultipathFixture::Eventually(const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zelto::j6::testing
