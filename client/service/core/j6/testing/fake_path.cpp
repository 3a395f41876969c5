#include "client/service/core/j6/testing/fake_path.h"

namespace zelto::j6::testing {

std::vector<std::byte> Bytes(std::string_view text) {
  // Not memcpy: an empty text and an empty vector may hold no pointer, which memcpy must not be given.
  const auto* begin = reinterpret_cast<const std::byte*>(text.data());
  return std::vector<std::byte>(begin, begin + text.size());
}

std::string Text(std::span<const std::byte> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

FakePath::FakePath(std::string local, std::string remote)
    : local_(std::move(local)), remote_(std::move(remote)) {}

void FakePath::Deliver(std::string_view message) {
  {
    std::lock_guard lock(mu_);
    inbox_.push_back(Bytes(message));
  }
  inbox_changed_.NotifyAll();
}

void FakePath::EndStream(common::Error error) {
  {
    std::lock_guard lock(mu_);
    end_ = std::move(error);
  }
  inbox_changed_.NotifyAll();
}

void FakePath::FailWrites(common::Error error) {
  std::lock_guard lock(mu_);
  write_failure_ = std::move(error);
}

void FakePath::ReportRTT(std::chrono::nanoseconds sample) {
  std::function<void(std::chrono::nanoseconds)> callback;
  {
    std::lock_guard lock(mu_);
    callback = rtt_callback_;
  }
  if (callback) callback(sample);
}

std::vector<std::string> FakePath::Written() const {
  std::lock_guard lock(mu_);
  return written_;
}

bool FakePath::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

boost::asio::awaitable<common::Result<std::vector<std::byte>>> FakePath::ReadMessage() {
  using Read = common::Result<std::vector<std::byte>>;
  auto read = co_await common::WaitFor(inbox_changed_, std::nullopt, [this]() -> std::optional<Read> {
    std::lock_guard lock(mu_);
    if (closed_) return common::Error("use of closed network connection");
    if (!inbox_.empty()) {
      std::vector<std::byte> message = std::move(inbox_.front());
      inbox_.pop_front();
      return message;
    }
    if (end_) return *end_;
    return std::nullopt;
  });
  co_return std::move(*read);
}

boost::asio::awaitable<common::Status> FakePath::WriteMessage(std::span<const std::byte> message,
                                                              TimePoint /*deadline*/) {
  std::lock_guard lock(mu_);
  if (closed_) co_return common::Error("use of closed network connection");
  if (write_failure_) co_return *write_failure_;
  written_.push_back(Text(message));
  co_return common::Status();
}

common::Status FakePath::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  inbox_changed_.NotifyAll();
  return {};
}

void FakePath::SetRTTCallback(std::function<void(std::chrono::nanoseconds)> callback) {
  std::lock_guard lock(mu_);
  rtt_callback_ = std::move(callback);
}

}  // namespace zelto::j6::testing
