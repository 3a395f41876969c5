// A pass-through stream layer under the WebSocket path whose reads and writes complete as continuations
// of the operation that started them: Asio then runs a completion on the thread that started it instead of
// waking an idle thread of the pool. Without it a bulk transfer moved from thread to thread with every
// write (a futex wake and a sleep each time).
//
//   ContinuationStream<ssl::stream<tcp::socket>> stream(std::move(socket), tls_context);
//   stream.next_layer().async_handshake(...);   // the TLS stream
#pragma once

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <utility>

namespace zelto::common {

namespace continuation_detail {

// The completion handed to the next layer: the caller's handler, marked as a continuation.
template <class Handler>
struct Continued {
  Handler handler;

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }

  friend bool asio_handler_is_continuation(Continued*) { return true; }
};

}  // namespace continuation_detail

template <class Next>
class ContinuationStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit ContinuationStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return Continue(token, buffers, [](Next& next, const auto& b, auto handler) {
      next.async_read_some(b, std::move(handler));
    });
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return Continue(token, buffers, [](Next& next, const auto& b, auto handler) {
      next.async_write_some(b, std::move(handler));
    });
  }

 private:
  // Starts `start` on the next layer with the caller's handler marked as a continuation.
  template <class Token, class Buffers, class Start>
  auto Continue(Token& token, const Buffers& buffers, Start start) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, start](auto handler, const Buffers& b) {
          start(next_, b, continuation_detail::Continued<decltype(handler)>{std::move(handler)});
        },
        token, buffers);
  }

  Next next_;
};

}  // namespace zelto::common

// The wrapped handler keeps the executor, allocator and cancellation slot of the caller's handler.
template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct boost::asio::associator<Associator, zelto::common::continuation_detail::Continued<Handler>,
                               DefaultCandidate> : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const zelto::common::continuation_detail::Continued<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const zelto::common::continuation_detail::Continued<Handler>& h,
                  const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};
