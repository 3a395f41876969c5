// A connection that hands closing, addresses and deadlines straight to the connection it wraps, which has
// the same operations by name (a NetConn, or the multipath connection).
#pragma once

#include <memory>
#include <utility>

#include "client/service/core/j6/net_conn.h"

namespace zelto::j6 {

template <class Inner, class Base = NetConn>
class PassThroughConn : public Base {
 public:
  explicit PassThroughConn(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  common::Status Close() override { return inner_->Close(); }
  NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  common::Status SetDeadline(std::optional<TimePoint> deadline) override {
    return inner_->SetDeadline(deadline);
  }
  common::Status SetReadDeadline(std::optional<TimePoint> deadline) override {
    return inner_->SetReadDeadline(deadline);
  }
  common::Status SetWriteDeadline(std::optional<TimePoint> deadline) override {
    return inner_->SetWriteDeadline(deadline);
  }

  const std::shared_ptr<Inner>& inner() const { return inner_; }

 protected:
  const std::shared_ptr<Inner> inner_;
};

}  // namespace zelto::j6
