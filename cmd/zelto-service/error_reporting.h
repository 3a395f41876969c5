// The service's error reports: one process-wide Sentry client, off when the build has no DSN. Every call
// here still logs when reporting is off.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "client/service/common/error.h"

namespace zelto::cmd {

// Once, before anything else that may report. The DSN is the build setting ZELTO_SENTRY_DSN (the test build
// takes the environment variable of the same name instead); empty leaves reporting off.
void initSentry();
// Logs "<context>: <error>" and reports it at level error with its own tags and breadcrumb.
void reportError(const common::Error& error, std::string_view context);
// Names the device as the user of every later report.
void setSentryUser();
// A breadcrumb of category "lifecycle", level "info".
void AddLifecycleBreadcrumb(std::string_view message);
// Waits for queued reports, at most `limit`; returns at once when reporting is off.
void FlushErrorReports(std::chrono::milliseconds limit);

// The two fatal events of a panic: the value (an exception event) and the message "FATAL: service panic:
// <value>" with the crash tags and the memory context.
void ReportPanic(std::string_view type, std::string_view value, std::string_view stack);

// "0123abcd..." for identities longer than eight characters.
std::string ShortIdentity(std::string_view identity);

}  // namespace zelto::cmd
