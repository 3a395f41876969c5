// The one instance of a module that the service owns, reachable process-wide while it is installed. The
// service builds each module as a member of its `Modules` record and installs it for the module's lifetime;
// the module's process-wide accessor (GetVPNManager and the like) is a one-line read of that pointer.
//
//   struct Modules {
//     common::OwnedModule<DNSManager> dns;    // dns.Emplace(...) in its start stage, dns.Reset() in its stop
//   };
//   DNSManager& GetGlobalManager() { return common::Owned<DNSManager>::Get(); }
//
// A test installs its own instance the same way (an OwnedModule, or an Installation over an instance it
// holds), or a fake behind the module's interface type.
#pragma once

#include <atomic>
#include <optional>
#include <typeinfo>
#include <utility>

namespace zelto::common {

// Ends the process with "fatal: <type> used while no owner has installed it": a module reached before the
// service built it, or after it was destroyed, is a fault in the start order.
[[noreturn]] void AbortNotInstalled(const std::type_info& type);
// Ends the process: a second instance installed while the first still is.
[[noreturn]] void AbortInstalledTwice(const std::type_info& type);

template <class T>
class Installation;
template <class T, class Installed = T>
class OwnedModule;

template <class T>
class Owned {
 public:
  // The installed instance; ends the process when there is none.
  static T& Get() {
    T* const instance = instance_.load(std::memory_order_acquire);
    if (instance == nullptr) AbortNotInstalled(typeid(T));
    return *instance;
  }
  // The installed instance, or null: for the callers that may run before start-up or after the stop.
  static T* Find() { return instance_.load(std::memory_order_acquire); }

 private:
  template <class>
  friend class Installation;
  template <class, class>
  friend class OwnedModule;

  static void Install(T& instance) {
    T* expected = nullptr;
    if (!instance_.compare_exchange_strong(expected, &instance, std::memory_order_acq_rel)) {
      AbortInstalledTwice(typeid(T));
    }
  }
  static void Uninstall(T& instance) {
    T* expected = &instance;
    instance_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
  }

  static inline std::atomic<T*> instance_{nullptr};
};

// Installs `instance` as Owned<T> for the lifetime of this object. Installing over another instance ends the
// process: there is one owner at a time.
template <class T>
class Installation {
 public:
  explicit Installation(T& instance) : instance_(instance) { Owned<T>::Install(instance_); }
  ~Installation() { Owned<T>::Uninstall(instance_); }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

 private:
  T& instance_;
};

// A module slot of an owner: empty until Emplace builds the module and installs it as Owned<T> (or as the
// interface `Installed` it implements); Reset uninstalls it first, then destroys it, so that nothing reaches
// a module that is going away through its accessor.
template <class T, class Installed>
class OwnedModule {
 public:
  OwnedModule() = default;
  ~OwnedModule() { Reset(); }
  OwnedModule(const OwnedModule&) = delete;
  OwnedModule& operator=(const OwnedModule&) = delete;

  template <class... Args>
  T& Emplace(Args&&... args) {
    Reset();
    value_.emplace(std::forward<Args>(args)...);
    Owned<Installed>::Install(*value_);
    return *value_;
  }
  void Reset() {
    if (!value_) return;
    Owned<Installed>::Uninstall(*value_);
    value_.reset();
  }

  explicit operator bool() const { return value_.has_value(); }
  T& operator*() { return *value_; }
  T* operator->() { return &*value_; }

 private:
  std::optional<T> value_;
};

}  // namespace zelto::common
