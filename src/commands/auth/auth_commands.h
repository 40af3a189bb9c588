// Account and session commands of the front end (sign-in, sign-up, sign-out,
// key and account refresh, product key, session report, target switch and
// preparation), and the target preparation they share. Handlers run on the
// task pool and do their blocking work on the blocking pool; get_api_key runs
// on the main thread.
#pragma once

#include <string>

#include "lib/dispatcher.h"
#include "remote/remote.h"

namespace kd {

class SessionState;

struct PreparedTarget {
    std::string home;     // empty when it could not be learned
    std::string api_key;  // the key passed in
};

// Installs or repairs the CLI, keeps it signed in by the key, cleans the MCP
// configuration, refreshes skills and, on SSH hosts, writes the key launcher;
// once per target for the life of the process. Blocking.
Result<PreparedTarget> prepare_target(AppHandle& app, SessionState& session, const Target& target,
                                      const std::string& api_key);

// {"authenticated","email","target","workspace"}
Json session_info_json(bool authenticated, const std::string& email, const Target& target,
                       const std::string& workspace);

}  // namespace kd

namespace kd::commands {

Result<Json> auth_login(Invocation& inv);
Result<Json> auth_signup(Invocation& inv);
Result<Json> auth_resend_verification(Invocation& inv);
Result<Json> auth_logout(Invocation& inv);
Result<Json> auth_refresh_account(Invocation& inv);
Result<Json> auth_refresh_keys(Invocation& inv);
Result<Json> get_api_key(Invocation& inv);
Result<Json> auth_use_target(Invocation& inv);
// Where the session is once the target switches before this call have settled.
Result<Json> auth_current_target(Invocation& inv);
Result<Json> get_session(Invocation& inv);
Result<Json> auth_prepare_target(Invocation& inv);
// The portal's address as configured, which the page's account and
// password-reset links are made from.
Result<Json> auth_portal_url(Invocation& inv);

}  // namespace kd::commands
