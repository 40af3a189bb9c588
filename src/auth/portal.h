// Client of the maker's account portal: base address, the error-text rule,
// sign-in, sign-up, verification mail, the account with its sealed keys, and
// the credit balance. Each request builds its own client and is made once.
// Blocking and stateless; any number may run at once on the blocking pool.
//
// Also the fixed places of the key launcher on SSH hosts, which the agent
// process and the terminal use to hand the key to the CLI without a command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json_util.h"
#include "platform/result.h"

namespace kd {

// KIRO_API_BASE_URL when set (taken exactly as given), else the built-in origin.
std::string portal_base_url();
// The body's "message", else its "error" (strings only), else the fallback.
std::string portal_error_message(const Json& body, std::string_view fallback);

struct PortalLogin {
    std::string token;
    std::string email;
};
Result<PortalLogin> portal_login(std::string_view email, std::string_view password);
Result<void> portal_signup(std::string_view email, std::string_view password, std::string_view referral_code);
Result<void> portal_resend_verification(std::string_view email);

struct Banner {
    std::string title;
    std::string url;
};
struct AccountBootstrap {
    std::string email;
    std::string agent_type;
    std::string api_key;
    std::string dunvik_api_key;
    std::optional<Banner> banner;
    bool disable_agent_update = false;
};
Result<AccountBootstrap> fetch_account(std::string_view token, std::string_view fallback_email);
std::optional<Banner> parse_banner(const Json& reply);

struct CreditBalance {
    double total = 0;
    double used = 0;
};
// None without a token and on every failure.
std::optional<CreditBalance> fetch_kiro_credits(const std::optional<std::string>& token);

// Remote launcher files below a home folder on an SSH host.
inline constexpr std::string_view remote_shim_dir_rel = ".kiro/dunvik-shim";
inline constexpr std::string_view remote_key_file_name = "kiro-api-key";
// `home` with its trailing "/" removed, then "/.kiro/dunvik-shim".
std::string remote_kiro_shim_dir(std::string_view home);
// remote_kiro_shim_dir(home) + "/kiro-api-key" (mode 0600, the key exactly).
std::string remote_kiro_key_file(std::string_view home);
// A remote-shell prefix that sets KIRO_API_KEY from the key file under $HOME,
// e.g. for `... && <prefix>exec kiro-cli acp`; the key never appears in the line.
std::string remote_key_env_prefix();

}  // namespace kd
