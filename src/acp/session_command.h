// The commands a session actor takes over its command channel (capacity 32).
// Every command but Stop carries a one-shot reply: ok (the turn id for Prompt,
// 0 otherwise) or an error text. A reply the actor cannot deliver is dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "acp/prompt.h"
#include "platform/json_util.h"
#include "platform/runtime.h"

namespace kd {

inline constexpr std::size_t COMMAND_CHANNEL_CAPACITY = 32;

using ActorReply = OneshotSender<Result<std::uint64_t>>;

struct PromptCommand {
    std::string text;
    std::vector<PromptAttachment> attachments;
    std::optional<std::string> display_text;
    bool skill_active = false;  // carried for the front end; the actor does not read it
    // The same message sent again after a failed attempt: the cache holds it once.
    bool resend = false;
    ActorReply reply;
};
struct CancelCommand { ActorReply reply; };
struct RespondPermissionCommand {
    std::string request_id;
    Json outcome;
    ActorReply reply;
};
struct SetModelCommand {
    std::string model_id;
    ActorReply reply;
};
struct StopCommand {};
// Writes the answer still streaming as far as it came (it goes on in the same
// row), so that a view reading the cache during a turn gets the whole answer
// so far. Replies the running turn's id, 0 between turns.
struct FlushCacheCommand { ActorReply reply; };

using SessionCommand =
    std::variant<PromptCommand, CancelCommand, RespondPermissionCommand, SetModelCommand, StopCommand, FlushCacheCommand>;

inline constexpr std::string_view k_turn_in_progress_text = "a turn is already in progress";

}  // namespace kd
