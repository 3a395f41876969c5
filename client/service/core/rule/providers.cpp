#include "client/service/core/rule/providers.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "client/service/common/atomic_file.h"
#include "client/service/common/format.h"
#include "client/service/core/rule/providers_download.h"
#include "client/service/log/log.h"

namespace zelto::rule {
namespace {

constexpr int kDownloadTries = 3;

// The trace texts of each behavior: parsed, parse failed, parsed after a new download.
struct BehaviorTexts {
  std::string_view behavior;
  log::FormatString parsed;
  log::FormatString failed;
  log::FormatString reparsed;
};

const BehaviorTexts* FindBehavior(std::string_view behavior) {
  static const std::array<BehaviorTexts, 3> kBehaviors{{
      {"domain", "Successfully parsed %d domain rules", "YAML unmarshal failed for domain behavior: %v",
       "Successfully parsed after re-download, %d domain rules"},
      {"ipcidr", "Successfully parsed %d ipcidr rules", "YAML unmarshal failed for ipcidr behavior: %v",
       "Successfully parsed after re-download, %d ipcidr rules"},
      {"classical", "Successfully parsed %d classical rules",
       "YAML unmarshal failed for classical behavior: %v",
       "Successfully parsed after re-download, %d classical rules"},
  }};
  for (const auto& texts : kBehaviors) {
    if (texts.behavior == behavior) return &texts;
  }
  return nullptr;
}

struct PayloadError {
  common::Error error;
  bool truncated = false;  // the document ended before its structure was complete
};

// yaml-cpp reports a document that ends early as one of these, positioned at the end of the input; the same
// texts elsewhere in the input mean a malformed document.
bool IsEndOfInput(const YAML::ParserException& e, std::string_view text) {
  static const std::array<std::string_view, 5> kEndOfInputTexts{
      YAML::ErrorMsg::EOF_IN_SCALAR, YAML::ErrorMsg::END_OF_MAP, YAML::ErrorMsg::END_OF_SEQ,
      YAML::ErrorMsg::END_OF_MAP_FLOW, YAML::ErrorMsg::END_OF_SEQ_FLOW};
  const bool end_text =
      std::find(kEndOfInputTexts.begin(), kEndOfInputTexts.end(), e.msg) != kEndOfInputTexts.end();
  return end_text && (e.msg == YAML::ErrorMsg::EOF_IN_SCALAR || e.mark.pos >= static_cast<int>(text.size()));
}

// The "payload" list of a provider file; a document without it is an empty list.
std::optional<PayloadError> ParsePayload(std::string_view text, std::vector<std::string>& out) {
  out.clear();
  try {
    const YAML::Node document = YAML::Load(std::string(text));
    if (document.IsNull()) return std::nullopt;
    if (!document.IsMap()) return PayloadError{common::Error("provider file is not a mapping")};
    const YAML::Node payload = document["payload"];
    if (!payload || payload.IsNull()) return std::nullopt;
    if (!payload.IsSequence()) return PayloadError{common::Error("payload is not a list")};
    for (const auto& item : payload) {
      if (item.IsNull()) {
        out.emplace_back();
      } else if (item.IsScalar()) {
        out.push_back(item.Scalar());
      } else {
        return PayloadError{common::Error("payload entry is not a text")};
      }
    }
    return std::nullopt;
  } catch (const YAML::ParserException& e) {
    return PayloadError{common::Error(e.what()), IsEndOfInput(e, text)};
  } catch (const YAML::Exception& e) {
    return PayloadError{common::Error(e.what())};
  }
}

// The age of the file, or nothing when it cannot be examined.
std::optional<double> FileAgeSeconds(const std::filesystem::path& file) {
  std::error_code ec;
  const auto modified = std::filesystem::last_write_time(file, ec);
  if (ec) {
    log::Trace("File does not exist, will need to download: %v",
               common::PathError("stat", file.string(), ec.value()));
    return std::nullopt;
  }
  const auto age = std::filesystem::file_time_type::clock::now() - modified;
  return std::chrono::duration<double>(age).count();
}

common::Status DownloadDueFile(const RuleProvider& provider, const std::filesystem::path& file,
                               RuleDownloads& downloads) {
  std::lock_guard lock(downloads.FileLock(file));
  const std::optional<double> age = FileAgeSeconds(file);
  if (age) {
    log::Trace("Existing file age: %.0f seconds, interval: %d seconds", *age, provider.Interval);
  }
  const bool due = !age || *age >= static_cast<double>(provider.Interval);
  if (provider.Type != "http") return {};
  if (!due) {
    log::Trace("Using cached file (age: %.0f seconds < interval: %d seconds)", *age, provider.Interval);
    return {};
  }
  log::Trace("Downloading rule file from URL: %s", provider.URL);
  if (auto downloaded = downloads.Download(provider.URL, provider.Path, kDownloadTries); !downloaded) {
    log::Trace("Download failed: %v", downloaded.error());
    return downloaded;
  }
  log::Trace("Successfully downloaded rule file");
  return {};
}

common::Result<std::string> ReadRuleFile(const std::filesystem::path& file) {
  log::Trace("Reading rule file from: %s", file);
  auto content = common::ReadWholeFile(file);
  if (!content) {
    log::Trace("Failed to read file: %v", content.error());
    return common::Errorf("read file failed: %w", content.error());
  }
  log::Trace("Successfully read file, size: %d bytes", content->size());
  return content;
}

// A file that ended early is fetched once more and parsed again; the list, or the reason it failed.
common::Result<std::vector<std::string>> Redownload(const RuleProvider& provider,
                                                    const std::filesystem::path& file,
                                                    const BehaviorTexts& texts, RuleDownloads& downloads) {
  log::Trace("File appears to be truncated, attempting to re-download...");
  {
    std::lock_guard lock(downloads.FileLock(file));
    if (auto downloaded = downloads.Download(provider.URL, provider.Path, kDownloadTries); !downloaded) {
      return downloaded.error();
    }
  }
  auto content = ReadRuleFile(file);
  if (!content) return content.error();
  std::vector<std::string> list;
  if (auto failed = ParsePayload(*content, list)) return failed->error;
  log::Trace(texts.reparsed, list.size());
  return list;
}

}  // namespace

common::Result<std::vector<std::string>> ReadProviderRules(const RuleProvider& provider,
                                                           RuleDownloads& downloads) {
  if (!provider.Rules.empty()) {
    log::Trace("Using inline rules for provider, count: %d", provider.Rules.size());
    return provider.Rules;
  }
  auto file = RuleFilePath(provider.Path);
  if (!file) return file.error();
  log::Trace("Temp file path: %s", *file);

  if (auto fetched = DownloadDueFile(provider, *file, downloads); !fetched) return fetched.error();
  auto content = ReadRuleFile(*file);
  if (!content) return content.error();

  log::Trace("Parsing rules with behavior: %s", provider.Behavior);
  const BehaviorTexts* texts = FindBehavior(provider.Behavior);
  if (texts == nullptr) return common::Errorf("unsupported behavior: %s", provider.Behavior);

  std::vector<std::string> list;
  std::optional<PayloadError> failed = ParsePayload(*content, list);
  if (!failed) {
    log::Trace(texts->parsed, list.size());
    return list;
  }
  log::Trace(texts->failed, failed->error);
  if (failed->truncated && provider.Type == "http") {
    auto again = Redownload(provider, *file, *texts, downloads);
    if (again) return again;
    log::Trace("Re-download and parse still failed: %v", again.error());
  }
  return common::Errorf("parse yaml failed: %w", failed->error);
}

}  // namespace zelto::rule
