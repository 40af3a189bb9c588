// One-shot chat runs of the Kiro CLI ("kiro-cli chat ..." run once in a
// folder) and the readers of what they print: the stored chat sessions, task
// suggestions given as JSON, the model list and the account's usage. The
// readers are pure; the runs block (at most 180 seconds each) and belong on
// the blocking pool. Nothing here keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/json_util.h"
#include "platform/result.h"
#include "remote/remote.h"

namespace kd {

class SessionState;

// Drops each ESC and what follows it up to and including the first ASCII
// letter or one of "<=>~" (or to the end of the text).
std::string strip_ansi(std::string_view text);

// The first balanced `open`...`close` span starting at or after `from`,
// counting only outside JSON strings; none when the text ends first.
struct Span {
    std::size_t begin = 0, end = 0;  // end is one past the closer
};
std::optional<Span> balanced_span(std::string_view text, std::size_t open_at, char open, char close);

struct SessionListEntry {
    std::string session_id;
    std::optional<std::string> summary;
    std::optional<std::string> relative_time;
    std::optional<std::uint64_t> message_count;
    std::optional<std::string> version;
};
Json session_entry_json(const SessionListEntry& e);
// The listing's entries; `output` is read after strip_ansi.
std::vector<SessionListEntry> parse_session_list(std::string_view output);

struct RawSuggestion {
    std::string title, prompt;
};
struct TaskSuggestion {
    std::string title, prompt;
};
Result<std::vector<RawSuggestion>> parse_raw_suggestions(std::string_view candidate);
std::vector<TaskSuggestion> clean_suggestions(const std::vector<RawSuggestion>& raw);
// The first JSON array in the (stripped) answer that gives suggestions.
std::vector<TaskSuggestion> find_suggestions(std::string_view answer);

struct ModelInfo {
    std::string id, name;
    std::optional<std::string> description;
};
struct ModelList {
    std::vector<ModelInfo> models;
    std::optional<std::string> default_id;
};
// Reads the first "{...}" of the output only; nothing usable gives an empty list.
ModelList parse_model_list(std::string_view output);

struct UsageInfo {
    std::optional<double> used, total;
    std::optional<std::string> plan, resets_on;
    std::optional<std::uint32_t> percent_used;
};
std::optional<double> parse_usage_number(std::string_view text);
// Reads the (stripped) "/usage" answer; percent_used is not filled in.
UsageInfo parse_usage_output(std::string_view text);
// used / total as a whole percentage, when both are known and total > 0.
std::optional<std::uint32_t> usage_percent(const UsageInfo& u);
// The object with the members that are present, or null when none of used,
// total, plan and resets_on is.
Json usage_json(const UsageInfo& u);

// --- runs ---------------------------------------------------------------

std::vector<SessionListEntry> list_chat_sessions(const Target& target, const std::optional<std::string>& api_key,
                                                 const std::string& cwd);
// The listing's ids; none when the listing could not be read (the CLI missing,
// failing or timed out), which is not the same as an empty listing.
std::optional<std::set<std::string>> chat_session_ids(const Target& target, const std::optional<std::string>& api_key,
                                                      const std::string& cwd);
// The chat run's arguments: a prompt that begins with "-" goes after "--".
std::vector<std::string> suggestion_run_args(const std::string& prompt);
// Asks the agent once and removes the chat session that this run stored: only
// when both listings were read, exactly one new id appeared, and the run's own
// answer names it.
std::vector<TaskSuggestion> suggest_tasks(const Target& target, const std::optional<std::string>& api_key,
                                          const std::string& cwd, const std::string& prompt);
ModelList list_models(const Target& target, const std::optional<std::string>& api_key, const std::string& cwd);
// The portal's figures when signed in and reachable, else the CLI's "/usage".
Json account_usage(const SessionState& session);

}  // namespace kd
