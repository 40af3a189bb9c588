// Settings and lookups shared by everything that deals with the maker's hosted
// MCP services: the domain their hosts lie under and each service's host
// (settings read afresh on every call, so tests and the demo can point them at
// the local stand-in), the comment stripper for the agent's mcp.json, the test
// for a hosted service's URL, and the two places the hosted-services key comes
// from. Everything here is blocking at most for a local file read and may be
// called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/json_util.h"

namespace kd {

// KELVRA_DUNVIK_HOSTED_DOMAIN, else the built-in domain; lower-cased.
std::string hosted_services_domain();
// The host (with an optional port) of one service: its entry in the JSON object
// KELVRA_DUNVIK_HOSTED_HOSTS, else "<id without its 'dunvikai-' prefix>.<domain>".
std::string hosted_service_host(std::string_view id);

// Drops // and /* */ comments outside single- or double-quoted strings.
std::string strip_json_comments(std::string_view text);

// True for a JSON string whose host is the hosted-services domain or under it.
bool is_hosted_service_url(const Json* value);
bool is_hosted_url_text(std::string_view url);

// The signed-in account's hosted-services key, when not empty.
std::optional<std::string> hosted_services_key();
// A bearer key written by hand into a hosted entry of the local mcp.json files
// (the workspace's first, then the user's); placeholders are refused.
std::optional<std::string> hosted_key_from_mcp_config(const std::optional<std::string>& workspace);

}  // namespace kd
