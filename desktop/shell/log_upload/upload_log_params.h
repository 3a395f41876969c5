// What the page asks of a log upload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zelto::desktop {

struct UploadLogParams {
  std::optional<std::string> email;
  std::string reason;
  std::optional<std::int64_t> failure_duration_ms;
  std::optional<std::string> platform;
  std::optional<std::string> version;
  std::optional<std::string> feedback_id;

  friend bool operator==(const UploadLogParams&, const UploadLogParams&) = default;
};

}  // namespace zelto::desktop
