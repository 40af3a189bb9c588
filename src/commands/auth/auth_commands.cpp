/*
 * Signs the user in and out, refreshes keys and account data, and switches the session between
 * targets. The state lives in three places that have to agree: the saved Creds, the SessionState
 * in memory, and the key files on SSH hosts. Slow work runs in blocking jobs that capture the app
 * pointer and copies of their arguments instead of the Invocation. Login and prepare_target both
 * install the agent's command line tool, set up its key, tool config and skills, and cache the
 * target's home, which later lets prepare_target take a short path. A changed agent key also means
 * stopping the agents that run.
 */
#include "commands/auth/auth_commands.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "acp/agent_state.h"
#include "auth/accounts.h"
#include "auth/portal.h"
#include "cli/cli.h"
#include "chat/skills/skills.h"
#include "dunvikai_config/dunvikai_config.h"
#include "dunvikai_services/dunvikai_services.h"
#include "mcp/mcp.h"
#include "sandbox/sandbox.h"
#include "session/session.h"

namespace kd {

Json session_info_json(bool authenticated, const std::string& email, const Target& target,
                       const std::string& workspace) {
    Json j = Json::object();
    j["authenticated"] = authenticated;
    j["email"] = email;
    j["target"] = target_to_json(target);
    j["workspace"] = workspace;
    return j;
}

namespace {

// An SSH host that cannot be reached is said as such, before any install step
// runs against it (or fetches the agent's release for it).
Result<void> reach_and_install_cli(AppHandle& app, const Target& target) {
    if (auto r = check_reachable(target); !r) return make_error(sandbox_connect_error(target, r.error().text));
    if (auto r = ensure_kiro_cli(app, target); !r) return make_error(sandbox_connect_error(target, r.error().text));
    return {};
}

}  // namespace

// Makes a target ready for agents and returns its home with the key it was given. Failing to reach
// the host, install the tool or reconcile the tool config ends the call; the results of the key
// login, skills refresh and shim install are ignored.
Result<PreparedTarget> prepare_target(AppHandle& app, SessionState& session, const Target& target,
                                      const std::string& api_key) {
    const std::string id = target_id(target);
    if (auto home = session.prepared_home(id)) {
        // Prepared before, perhaps for another account or an older key.
        if (target.is_ssh()) (void)write_remote_key_file(target, api_key);
        return PreparedTarget{*home, api_key};
    }
    KD_TRY_VOID(reach_and_install_cli(app, target));
    (void)ensure_api_key_login(target, api_key);
    KD_TRY_VOID(reconcile_mcp_config(target, std::nullopt));
    (void)refresh_skills_for_target(target);
    // A failed lookup gives an empty home, and the shim install is then skipped because it needs a
    // path.
    auto home_r = home_dir_on(target);
    std::string home = home_r ? *home_r : std::string();
    if (target.is_ssh() && !home.empty()) (void)install_remote_kiro_shim(target, home, api_key);
    // Comes last, so a call that failed earlier leaves the target uncached and the next one runs
    // the full path again.
    session.cache_prepared_home(id, home);
    return PreparedTarget{home, api_key};
}

}  // namespace kd

namespace kd::commands {

namespace {

// Target switches run one after another; the current-target query waits for
// the switches before it, so its answer is where they left the session.
std::mutex& target_switch_lock() {
    // One mutex for the whole process, built on first use; auth_use_target and auth_current_target
    // both lock it.
    static std::mutex lock;
    return lock;
}

std::string home_or_empty(const Target& t) {
    auto h = home_dir_on(t);
    return h ? *h : std::string();
}

}  // namespace

// Runs in the order host, portal, setup, session, saved credentials. The portal sign-in gives a
// token, and fetch_account uses that token to get the account's keys.
Result<Json> auth_login(Invocation& inv) {
    Target target = inv.args.target("target");
    std::string email = inv.args.text("email"), password = inv.args.text("password");
    AppHandlePtr app = inv.app_ptr;
    return run_blocking("login", [app, target, email, password]() -> Result<Json> {
        // An unreachable host ends the login here, before the password goes to the portal.
        KD_TRY_VOID(reach_and_install_cli(*app, target));
        emit_install_progress(*app, "Signing in…");
        auto login = portal_login(email, password);
        if (!login) return login.error();
        auto boot = fetch_account(login->token, login->email);
        if (!boot) return boot.error();
        emit_install_progress(*app, "Setting up services…");
        (void)ensure_api_key_login(target, boot->api_key);
        KD_TRY_VOID(reconcile_mcp_config(target, std::nullopt));
        (void)refresh_skills_for_target(target);
        prewarm_tool_cache(target, std::nullopt);
        SessionState& session = app->session_state();
        session.set_session(target, boot->api_key, login->token);
        // Built from empty instead of loaded, so nothing of an earlier account carries over into
        // the saved file.
        Creds creds;
        creds.account = StoredAccount{boot->email, boot->api_key, boot->dunvik_api_key, login->token};
        creds.active_target = target;
        KD_TRY_VOID(save_creds(creds));
        // Hosts that still hold an earlier account's key get this one.
        rewrite_remote_key_files(boot->api_key);
        std::string home = home_or_empty(target);
        if (target.is_ssh() && !home.empty()) (void)install_remote_kiro_shim(target, home, boot->api_key);
        // Login has done the same setup as prepare_target, so a later switch to this target can
        // take the cached path.
        session.cache_prepared_home(target_id(target), home);
        return session_info_json(true, boot->email, target, home);
    });
}

// Sets no session and saves no credentials here; the user still has to go through auth_login.
Result<Json> auth_signup(Invocation& inv) {
    std::string email = inv.args.text("email"), password = inv.args.text("password"),
                code = inv.args.text("referralCode");
    return run_blocking("signup", [email, password, code]() -> Result<Json> {
        KD_TRY_VOID(portal_signup(email, password, code));
        return Json(nullptr);
    });
}

Result<Json> auth_resend_verification(Invocation& inv) {
    std::string email = inv.args.text("email");
    return run_blocking("resend verification", [email]() -> Result<Json> {
        KD_TRY_VOID(portal_resend_verification(email));
        return Json(nullptr);
    });
}

// Agents are stopped first, then the key files are removed, and the saved and in-memory state is
// cleared last.
Result<Json> auth_logout(Invocation& inv) {
    stop_all_agents(inv.app.agent_state(), inv.app);
    Creds creds = load_creds();
    // No key is left behind on the hosts once signed out.
    std::vector<Target> hosts;
    // Copied before active_target is reset below, since the removal needs to know the host.
    if (creds.active_target) hosts.push_back(*creds.active_target);
    (void)spawn_blocking([hosts] {
        remove_remote_key_files(hosts);
        return true;
    }).join();
    // This is what marks the user as signed out: get_session and both refresh commands require an
    // active target as well as an account.
    creds.active_target.reset();
    KD_TRY_VOID(save_creds(creds));
    inv.app.session_state().set_session(Target::local(), std::nullopt, std::nullopt);
    return Json(nullptr);
}

// Fetches the account with the saved token and applies just the keys that differ. A failed fetch
// answers null and leaves the current keys in use.
Result<Json> auth_refresh_keys(Invocation& inv) {
    AppHandlePtr app = inv.app_ptr;
    return run_blocking("refresh keys", [app]() -> Result<Json> {
        Creds creds = load_creds();
        if (!creds.active_target || !creds.account || !creds.account->token) return Json(nullptr);
        // A reference into creds, so the new keys assigned through it are what save_creds writes.
        StoredAccount& a = *creds.account;
        auto boot = fetch_account(*a.token, a.email);
        if (!boot) return Json(nullptr);
        KeysChanged ch = keys_changed(a.api_key, a.dunvik_api_key, boot->api_key, boot->dunvik_api_key);
        if (!ch.agent && !ch.product) return Json(nullptr);
        SessionState& session = app->session_state();
        // set_session takes target and key together, so the current target is read here and handed
        // back unchanged.
        Target target = session.session_target_and_key().target;
        if (ch.agent) a.api_key = boot->api_key;
        if (ch.product) {
            a.dunvik_api_key = boot->dunvik_api_key;
            (void)save_creds(creds);
            (void)reconcile_mcp_config(target, std::nullopt);
            (void)refresh_skills_for_target(target);
        } else {
            (void)save_creds(creds);
        }
        // Running agents were spawned with the old key, so they are stopped once the new one is in
        // place. If just the product key changed, they keep running.
        if (ch.agent) {
            session.set_session(target, boot->api_key, a.token);
            rewrite_remote_key_files(boot->api_key);
            stop_all_agents(app->agent_state(), *app);
        }
        return Json(nullptr);
    });
}

// Unlike auth_refresh_keys, this works on the local target and returns the account's details for
// display, whether or not a key changed.
Result<Json> auth_refresh_account(Invocation& inv) {
    AppHandlePtr app = inv.app_ptr;
    auto job = spawn_blocking([app]() -> Result<Json> {
        Creds creds = load_creds();
        if (!creds.active_target || !creds.account || !creds.account->token) return Json(nullptr);
        StoredAccount& a = *creds.account;
        auto boot = fetch_account(*a.token, a.email);
        if (!boot) return Json(nullptr);
        bool agent_changed = a.api_key != boot->api_key;
        bool product_changed = a.dunvik_api_key != boot->dunvik_api_key;
        // Done before the keys are compared, so the session takes the fetched key and the local
        // target even when both keys are the same.
        app->session_state().set_session(Target::local(), boot->api_key, a.token);
        bool signed_out = ensure_api_key_login(Target::local(), boot->api_key);
        if (agent_changed || product_changed) {
            if (agent_changed) a.api_key = boot->api_key;
            if (product_changed) {
                a.dunvik_api_key = boot->dunvik_api_key;
                (void)save_creds(creds);
                (void)reconcile_mcp_config(Target::local(), std::nullopt);
                (void)refresh_skills_for_target(Target::local());
                prewarm_tool_cache(Target::local(), std::nullopt);
            } else {
                (void)save_creds(creds);
            }
        }
        if (agent_changed) rewrite_remote_key_files(boot->api_key);
        // A true result from ensure_api_key_login is enough to stop the agents: with unchanged
        // keys and signed_out true, they stop but no remote key file is rewritten.
        if (agent_changed || signed_out) stop_all_agents(app->agent_state(), *app);
        Json info = Json::object();
        info["email"] = boot->email;
        info["agent_type"] = boot->agent_type;
        if (boot->banner) {
            Json b = Json::object();
            b["title"] = boot->banner->title;
            b["url"] = boot->banner->url;
            info["banner"] = b;
        } else {
            // An explicit null keeps the banner field present in the answer.
            info["banner"] = nullptr;
        }
        info["disableAgentUpdate"] = boot->disable_agent_update;
        return info;
    });
    auto outer = job.join();
    // Two layers of failure: this one is the job itself not finishing, while an error returned by
    // the job's own code passes through unchanged below.
    if (!outer) return make_error("Không thể làm mới tài khoản (" + outer.error().text + ").");
    return std::move(outer).value();
}

// The hosted services key wins over one found in the workspace's tool config; null means neither
// exists.
Result<Json> get_api_key(Invocation& inv) {
    if (auto k = hosted_services_key()) return Json(*k);
    if (auto k = hosted_key_from_mcp_config(inv.args.opt_text("workspace"))) return Json(*k);
    return Json(nullptr);
}

// The session and the saved target change after prepare_target succeeds, so a failed preparation
// leaves the user on the earlier target.
Result<Json> auth_use_target(Invocation& inv) {
    Target target = inv.args.target("target");
    AppHandlePtr app = inv.app_ptr;
    return run_blocking("target switch", [app, target]() -> Result<Json> {
        // Taken before the credentials are loaded, so a second switch reads what the first one
        // saved instead of overwriting it with an older copy.
        std::lock_guard<std::mutex> held(target_switch_lock());
        Creds creds = load_creds();
        auto acc = require_login(creds);
        if (!acc) return acc.error();
        SessionState& session = app->session_state();
        auto prep = prepare_target(*app, session, target, acc->api_key);
        if (!prep) return prep.error();
        session.set_session(target, prep->api_key, acc->token);
        creds.active_target = target;
        KD_TRY_VOID(save_creds(creds));
        return session_info_json(true, acc->email, target, prep->home);
    });
}

// Strips trailing slashes so a path can be appended with its own; a base ending in two slashes
// loses both.
Result<Json> auth_portal_url(Invocation&) {
    std::string url = portal_base_url();
    while (!url.empty() && url.back() == '/') url.pop_back();
    return Json(url);
}

Result<Json> auth_current_target(Invocation& inv) {
    AppHandlePtr app = inv.app_ptr;
    return run_blocking("current target", [app]() -> Result<Json> {
        std::lock_guard<std::mutex> held(target_switch_lock());
        return target_to_json(app->session_state().session_target_and_key().target);
    });
}

// Restores a saved sign-in on the local target, even if the saved active target is an SSH host;
// that value serves here just as the sign-in mark.
Result<Json> get_session(Invocation& inv) {
    AppHandlePtr app = inv.app_ptr;
    auto outer = spawn_blocking([app]() -> Json {
        Creds creds = load_creds();
        if (creds.account && creds.active_target) {
            app->session_state().set_session(Target::local(), creds.account->api_key, creds.account->token);
            return session_info_json(true, creds.account->email, Target::local(), home_or_empty(Target::local()));
        }
        Json signed_out = session_info_json(false, "", Target::local(), home_or_empty(Target::local()));
        // The sign-in screen says that a saved sign-in was there and is lost.
        if (creds.file_unreadable) signed_out["savedSignInUnreadable"] = true;
        return signed_out;
    }).join();
    // If the job fails, the answer is a plain signed-out session with an empty workspace, not an
    // error.
    if (!outer) return session_info_json(false, "", Target::local(), "");
    return std::move(outer).value();
}

// Prepares a target ahead of a switch without making it current or saving it. The cached home then
// shortens a later auth_use_target for the same target.
Result<Json> auth_prepare_target(Invocation& inv) {
    Target target = inv.args.target("target");
    AppHandlePtr app = inv.app_ptr;
    return run_blocking("target prepare", [app, target]() -> Result<Json> {
        auto acc = require_login(load_creds());
        if (!acc) return acc.error();
        auto prep = prepare_target(*app, app->session_state(), target, acc->api_key);
        if (!prep) return prep.error();
        return Json(prep->home);
    });
}

}  // namespace kd::commands
