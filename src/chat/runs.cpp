/*
 * Runs the CLI as a child command on a target and turns its text output into sessions, task
 * suggestions, models or usage figures. Each function builds an argument list, runs it in a chosen
 * directory and hands the captured text to a parser defined elsewhere. A failed run becomes an
 * empty result, a missing optional or JSON null, so callers get no error text. Suggesting tasks is
 * the one flow with a required order: the session ids are listed before and after the run, and the
 * difference decides what is deleted.
 */
#include "chat/chat.h"

#include <nlohmann/json.hpp>

#include "auth/portal.h"
#include "cli/cli.h"
#include "session/session.h"

namespace kd {

// Returns an empty list both when the command gives no output object and when the parser finds no
// sessions, so a caller cannot tell the two apart. Code that must know the difference, such as the
// cleanup in suggest_tasks, uses chat_session_ids instead.
std::vector<SessionListEntry> list_chat_sessions(const Target& target, const std::optional<std::string>& api_key,
                                                 const std::string& cwd) {
    auto out = run_kiro_cli_in_dir(target, api_key, {"chat", "--list-sessions"}, cwd);
    if (!out) return {};
    return parse_session_list(*out);
}

// Keeps failure and emptiness apart: nullopt means the listing could not be relied on, while an
// empty set means it ran successfully and no session was parsed from it.
std::optional<std::set<std::string>> chat_session_ids(const Target& target, const std::optional<std::string>& api_key,
                                                      const std::string& cwd) {
    auto run = run_kiro_cli_in_dir_checked(target, api_key, {"chat", "--list-sessions"}, cwd);
    // Output from a command that exited with an error may be partial. Treating it as a full
    // listing would make older sessions missing from the "before" set look new in the "after" set.
    if (!run || !run->exited_ok) return std::nullopt;
    std::set<std::string> ids;
    for (auto& e : parse_session_list(run->text)) ids.insert(e.session_id);
    return ids;
}

// For the prompt "-v" the result is chat, --no-interactive, --trust-tools=fs_read, --, -v; for
// "list bugs" the "--" is left out. The emptiness test has to come first, because front() on an
// empty string is undefined.
std::vector<std::string> suggestion_run_args(const std::string& prompt) {
    // Nobody can answer a permission question in a non-interactive run, so the one tool it may use
    // is approved up front. Adding names here widens what a suggestion run can do unasked.
    std::vector<std::string> args = {"chat", "--no-interactive", "--trust-tools=fs_read"};
    // Never read as one of the CLI's options.
    if (!prompt.empty() && prompt.front() == '-') args.push_back("--");
    args.push_back(prompt);
    return args;
}

// Asks for suggestions in a one-off chat and then tries to remove the session that chat left
// behind. Cleanup is best effort: whatever happens to it, the suggestions depend only on the
// answer.
std::vector<TaskSuggestion> suggest_tasks(const Target& target, const std::optional<std::string>& api_key,
                                          const std::string& cwd, const std::string& prompt) {
    // A prompt of only whitespace stops here, before any of the three or four commands below is
    // started.
    if (trim(prompt).empty()) return {};
    // Must be read before the prompt runs. Taken later, it would already hold the new session, the
    // difference would be empty and the session would stay in the user's list.
    auto before = chat_session_ids(target, api_key, cwd);
    auto answer = run_kiro_cli_in_dir(target, api_key, suggestion_run_args(prompt), cwd);
    auto after = chat_session_ids(target, api_key, cwd);
    // Only the session this run made may go: a listing that could not be read
    // says nothing about which sessions were there before.
    if (before && after && answer) {
        // Ids in "after" but not in "before". With before {a, b} and after {a, b, c}, fresh is
        // {c}; sessions deleted meanwhile by someone else have no effect.
        std::vector<std::string> fresh;
        for (const auto& id : *after)
            if (!before->count(id)) fresh.push_back(id);
        // Being new is not enough, since another chat may have started in the same directory
        // during the run. Two new ids mean no deletion, and a single one must also appear in this
        // run's own output. Escape codes are stripped first because a colour change inside the id
        // would break the plain text search. The deletion's result is dropped, as a leftover
        // session does not spoil the answer.
        if (fresh.size() == 1 && strip_ansi(*answer).find(fresh.front()) != std::string::npos)
            (void)run_kiro_cli_in_dir(target, api_key, {"chat", "--delete-session", fresh.front()}, cwd);
    }
    if (!answer) return {};
    return find_suggestions(*answer);
}

// The listing is requested as JSON for parse_model_list. A run that yields nothing gives a default
// ModelList rather than an error.
ModelList list_models(const Target& target, const std::optional<std::string>& api_key, const std::string& cwd) {
    auto out = run_kiro_cli_in_dir(target, api_key, {"chat", "--list-models", "--format", "json"}, cwd);
    if (!out) return {};
    return parse_model_list(*out);
}

// Tries the credits request first and falls back to the CLI's /usage command only when that yields
// nothing. Returns JSON null when neither source can be read, which keeps "unknown" distinct from
// a usage of zero.
Json account_usage(const SessionState& session) {
    UsageInfo u;
    // Only used and total are filled on this path; the other fields of u keep their initial
    // values.
    if (auto credits = fetch_kiro_credits(session.session_token())) {
        u.used = credits->used;
        u.total = credits->total;
    } else {
        // Usage belongs to the account, not to a project, so the command runs in the target's home
        // directory; without one there is nowhere to run it and the result is null.
        auto [target, key] = session.session_target_and_key();
        auto home = home_dir_on(target);
        if (!home) return nullptr;
        auto out = run_kiro_cli_in_dir(target, key, {"chat", "--no-interactive", "/usage"}, *home);
        if (!out) return nullptr;
        u = parse_usage_output(strip_ansi(*out));
    }
    // Computed after both branches so the percentage comes from the same formula whichever source
    // supplied the figures. It must follow them, since usage_percent reads the filled u.
    u.percent_used = usage_percent(u);
    return usage_json(u);
}

}  // namespace kd
