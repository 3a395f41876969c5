#include "client/service/common/owned.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace zelto::common {
namespace {

std::string ReadableName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? demangled.get() : type.name();
}

[[noreturn]] void Fatal(const char* what, const std::type_info& type) {
  std::fprintf(stderr, "fatal: %s %s\n", ReadableName(type).c_str(), what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void AbortNotInstalled(const std::type_info& type) {
  Fatal("used while no owner has installed it", type);
}

void AbortInstalledTwice(const std::type_info& type) {
  Fatal("installed while another instance is installed", type);
}

}  // namespace zelto::common
