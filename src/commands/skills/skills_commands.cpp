/*
 * Passes skill requests to the skill functions for the resolved target, with the arguments copied
 * into each lambda. Listing and survey return what those functions give, while switching a skill
 * checks its scope first and answers null on success.
 */
#include "commands/skills/skills_commands.h"

#include <nlohmann/json.hpp>

#include "chat/skills/skills.h"
#include "lib/dispatcher.h"

namespace kd::commands {

Result<Json> list_skills(Invocation& inv) {
    std::string ws = inv.args.text("workspace");
    return resolve_target(inv.app, inv.args.opt_target("target"), [ws](const Target& t) -> Result<Json> { return list_skills_body(t, ws); });
}

Result<Json> survey_canonical_skills(Invocation& inv) {
    std::string ws = inv.args.text("workspace");
    return resolve_target(inv.app, inv.args.opt_target("target"),
                          [ws](const Target& t) -> Result<Json> { return survey_builtin_skills(t, ws); });
}

Result<Json> set_skill_enabled(Invocation& inv) {
    std::string scope_text = inv.args.opt_text("scope").value_or("workspace");
    // The match is exact and comes before the target is resolved: a missing scope means workspace,
    // but "Global" is refused with nothing touched.
    if (scope_text != "global" && scope_text != "workspace") return Error(std::string(invalid_skill_scope));
    SkillScope scope = scope_text == "global" ? SkillScope::global : SkillScope::workspace;
    std::string ws = inv.args.text("workspace"), name = inv.args.text("name");
    bool enabled = inv.args.boolean("enabled");
    return resolve_target(inv.app, inv.args.opt_target("target"), [=](const Target& t) -> Result<Json> {
        KD_TRY_VOID(set_skill_enabled_body(t, ws, name, enabled, scope));
        return Json(nullptr);
    });
}

}  // namespace kd::commands
