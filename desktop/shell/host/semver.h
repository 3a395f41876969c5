// Semantic versions ("MAJOR.MINOR.PATCH[-pre][+build]"): reading them and their precedence.
#pragma once

#include <cstdint>
#include <string>

namespace zelto::desktop {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release, build;
};

// False when the text is not a semantic version or longer than any real one (256 characters).
bool parse_semver(const std::string& text, SemVer& out);

// Semantic-version precedence: negative, zero or positive as `a` is lower than, equal to or higher than `b`.
// Build metadata does not count.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace zelto::desktop
