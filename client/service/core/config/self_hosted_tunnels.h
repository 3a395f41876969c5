// The user's own tunnel nodes: one JSON list of SimpleTunnel under the storage key "self_hosted_tunnels",
// in insertion order, with URLs kept unique. Changes are serialised with the configuration record's lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/service/common/error.h"
#include "client/service/core/config/simple_tunnel.h"

namespace zelto::config {

// The stored list; empty when none is stored or it cannot be read.
std::vector<SimpleTunnel> GetSelfHostedTunnels();

// Validates the URL ("invalid tunnel URL: %w"), refuses a URL an entry already has ("tunnel with same URL
// already exists: %s" with that entry's name) and appends a record with a new id.
common::Result<SimpleTunnel> AddSelfHostedTunnel(std::string_view name, std::string_view url);

// Changes the first entry with `id` ("tunnel not found: %s"): a given, non-empty name or URL replaces the
// field; a new URL is validated and must differ from every other entry's. Nothing is stored on failure.
common::Result<SimpleTunnel> UpdateSelfHostedTunnel(std::string_view id,
                                                    const std::optional<std::string>& name,
                                                    const std::optional<std::string>& url);

// Removes every entry with `id`; "tunnel not found: %s" when there is none. The active tunnel is a copy
// and stays as it is.
common::Status RemoveSelfHostedTunnel(std::string_view id);

}  // namespace zelto::config
