// Prompt assembly: the user's text and attachments turned into the protocol's
// content blocks, the attachments that could not be delivered, and the row that
// records the user's message in the events cache. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_util.h"
#include "platform/result.h"

namespace kd {

struct PromptAttachment {
    std::string name;
    std::string mime;
    std::string base64;
};

// Reads a list of {"name", "mime", "base64"} (or 3-element arrays); the error is
// the JSON reader's detail text.
Result<std::vector<PromptAttachment>> read_prompt_attachments(const Json& list);

// The part before ";", trimmed, ASCII lower case.
std::string normalize_mime(std::string_view mime);

struct AssembledPrompt {
    Json blocks;                       // array of content blocks
    std::vector<std::string> dropped;  // "{name} ({mime})"
    std::optional<Json> user_row;
};

AssembledPrompt assemble_prompt(const std::string& text, const std::optional<std::string>& display_text,
                                const std::vector<PromptAttachment>& attachments, const std::string& session_id,
                                bool image_prompts);

// "[attachments] dropped {n} undeliverable attachment(s): {list}"
std::string dropped_attachments_line(const std::vector<std::string>& dropped);

}  // namespace kd
