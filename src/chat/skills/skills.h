// Agent skills: folders holding a SKILL.md below ".kiro/skills" of the user's
// home folder and of the workspace, on the current target. Lists them for the
// composer's picker, tells whether the built-in bundle is installed, and
// installs or removes it. Every operation is blocking (file work through the
// target file operations, SSH included) and keeps no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/json_util.h"
#include "platform/result.h"
#include "remote/remote.h"

namespace kd {

struct SkillFrontMatter {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::string body;
};
SkillFrontMatter parse_skill_md(std::string_view text);

struct BuiltinSkillFile {
    std::string_view path;  // relative to the skills folder
    std::string_view text;
};
struct BuiltinSkillBundle {
    std::string_view name, label, description;
    std::vector<std::string_view> folders;
    std::vector<BuiltinSkillFile> files;
};
const BuiltinSkillBundle& builtin_skill_bundle();

inline constexpr std::string_view invalid_skill_scope = "Invalid skill scope (expected 'global' or 'workspace')";
inline constexpr std::string_view no_workspace_for_skill = "No workspace open for workspace-scoped skill toggle";

// Array of {"id", "name", "description", "instructions", "origin", "path", "canonical"}.
Json list_skills_body(const Target& t, const std::string& workspace);
// Array with the bundle's {"name", "label", "description", "installed", "globalInstalled", "workspaceInstalled"}.
Json survey_builtin_skills(const Target& t, const std::string& workspace);
enum class SkillScope { global, workspace };
Result<void> set_skill_enabled_body(const Target& t, const std::string& workspace, const std::string& name,
                                    bool enabled, SkillScope scope);
// Run while a target is prepared: fails only when its home folder cannot be found.
Result<void> refresh_skills_for_target(const Target& t);

}  // namespace kd
