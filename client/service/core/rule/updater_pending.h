// Pending rule updates: while an update runs, a reload of a splitting configuration waits until that
// configuration's new entry is stored, so it never loads the entry the update is about to replace.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zelto::rule {

// Registers a waiter for each name (an update is about to rebuild them).
void RegisterPendingRuleUpdates(std::span<const std::string> names);

// Releases everyone waiting for `name` and forgets its waiter; nothing when none is registered.
void CompletePendingRuleUpdate(std::string_view name);

// WaitForPendingRuleUpdate (engine.h) waits for the waiter of a name.

}  // namespace zelto::rule
