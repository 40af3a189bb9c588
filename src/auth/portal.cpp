/*
 * Makes the portal requests: sign-in, sign-up, resending the verification, the account record with
 * its keys, and the credit balance. Each builds its URL on portal_base_url() and sends it through
 * a client with a read timeout and a body limit; a failed transfer is handled first, then, where
 * they matter, the status and the JSON body. Some errors are marker strings between double
 * underscores instead of sentences for the user. The last functions build the paths and the shell
 * prefix through which a remote host's agent gets its API key.
 */
#include "auth/portal.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "auth/codec.h"
#include "auth/secrets.h"
#include "lib/http.h"
#include "platform/base64.h"
#include "platform/process.h"
#include "shell/version.h"

#ifndef KD_PORTAL_ORIGIN
// A build may define its own origin; the environment variable read in portal_base_url() goes
// before either.
#define KD_PORTAL_ORIGIN "https://portal.kelvra-dunvik.app"
#endif

namespace kd {

namespace {

using auth_detail::form_encode;
using auth_detail::trim_unicode;

// The portal's answers are small; a larger one ends the transfer.
constexpr std::size_t portal_body_limit = 10 * 1024 * 1024;

HttpClient portal_client(std::uint64_t read_timeout) {
    auto client = http_agent(read_timeout);
    client.set_body_limit(portal_body_limit);
    return client;
}

// A body that is not JSON, or nested deeper than any answer of the portal,
// reads as null.
Json body_json(const std::string& body) {
    auto parsed = parse_json(body);
    // Null is not an object, so ok_true() turns an unreadable body into an ordinary refusal.
    return parsed ? std::move(parsed).value() : Json(nullptr);
}

// Only the JSON boolean true counts, not 1 or the text "true". Callers test it beside the status,
// so a 200 reply without it is still an error.
bool ok_true(const Json& j) {
    if (!j.is_object()) return false;
    auto it = j.find("ok");
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

// The fallback also stands in for a member of another type or an empty string.
std::string nonempty_string_or(const Json& j, const char* name, std::string fallback) {
    if (j.is_object())
        if (auto it = j.find(name); it != j.end() && it->is_string() && !it->get<std::string>().empty())
            return it->get<std::string>();
    return fallback;
}

std::string connect_error(const Error& e) { return "Không thể kết nối tới máy chủ. (" + e.text + ")"; }

// Encodes one value as a field with an empty name: "a b" becomes "=a+b", and cutting the first
// character leaves "a+b".
std::string query_encode(std::string_view s) {
    std::string f = form_encode({{"", std::string(s)}});
    return f.substr(1);  // drop the "=" of the empty name
}

}  // namespace

// The environment is read at each call, and a value that is not UTF-8 is passed over. Callers
// append paths that begin with a slash, so an override should not end in one.
std::string portal_base_url() {
    const char* v = std::getenv("KIRO_API_BASE_URL");
    if (v && is_valid_utf8(v)) return v;
    return KD_PORTAL_ORIGIN;
}

// "message" goes before "error"; a member that is not text is skipped, and a body that is no
// object gives the fallback.
std::string portal_error_message(const Json& body, std::string_view fallback) {
    if (body.is_object()) {
        if (auto it = body.find("message"); it != body.end() && it->is_string()) return it->get<std::string>();
        if (auto it = body.find("error"); it != body.end() && it->is_string()) return it->get<std::string>();
    }
    return std::string(fallback);
}

Result<PortalLogin> portal_login(std::string_view email_in, std::string_view password) {
    std::string email = trim_unicode(email_in);
    // Only the email is trimmed, since blanks may belong to a password. An email of blanks alone
    // ends here, before any request.
    if (password.empty() || email.empty()) return make_error("Vui lòng nhập email và mật khẩu.");
    Json body = Json::object();
    body["email"] = email;
    body["password"] = std::string(password);
    HttpRequest req{"POST", portal_base_url() + "/api/desktop/login",
                    {{"Accept", "application/json"}, {"Content-Type", "application/json"}}, body.dump()};
    auto client = portal_client(30);
    auto resp = client.send(req);
    if (!resp) return make_error(connect_error(resp.error()));
    constexpr std::string_view fallback = "Đăng nhập thất bại. Vui lòng thử lại.";
    // These two are decided before the body is read, so the caller gets a fixed marker and not the
    // portal's own wording.
    if (resp->status == 401) return make_error("__invalid_credentials__");
    if (resp->status == 403) return make_error("__email_not_verified__");
    Json j = body_json(resp->body);
    if (resp->status >= 400 || !ok_true(j)) return make_error(portal_error_message(j, fallback));
    auto tok = j.find("token");
    if (tok == j.end() || !tok->is_string() || tok->get<std::string>().empty())
        return make_error("Máy chủ không trả về phiên đăng nhập hợp lệ.");
    // The token is not empty here. The email the portal sends goes before the typed one, which is
    // used when the reply has none.
    return PortalLogin{tok->get<std::string>(), nonempty_string_or(j, "email", email)};
}

Result<void> portal_signup(std::string_view email_in, std::string_view password, std::string_view referral_in) {
    std::string email = trim_unicode(email_in), referral = trim_unicode(referral_in);
    // The same marker as for a 422 reply below, so the caller handles both refusals alike.
    if (email.empty() || password.empty() || referral.empty()) return make_error("__signup_invalid__");
    HttpRequest req{"POST", portal_base_url() + "/signup",
                    {{"Content-Type", "application/x-www-form-urlencoded"}},
                    form_encode({{"email", email}, {"password", std::string(password)}, {"referral_code", referral}})};
    auto client = portal_client(30);
    auto resp = client.send(req);
    if (!resp) return make_error("__signup_network__");
    if (resp->status == 409) return make_error("__signup_email_taken__");
    if (resp->status == 422) return make_error("__signup_invalid__");
    // Must come after the 409 and 422 tests, which it would otherwise swallow.
    if (resp->status >= 400) return make_error("__signup_server__");
    return {};
}

Result<void> portal_resend_verification(std::string_view email_in) {
    std::string email = trim_unicode(email_in);
    if (email.empty()) return make_error("__signup_invalid__");
    HttpRequest req{"POST", portal_base_url() + "/resend-verification",
                    {{"Content-Type", "application/x-www-form-urlencoded"}}, form_encode({{"email", email}})};
    auto client = portal_client(30);
    auto resp = client.send(req);
    // Only a failed transfer is an error; the status of a reply is not looked at.
    if (!resp) return make_error("__signup_network__");
    return {};
}

// A banner needs a title that is not blank; its url may be empty. Members of a wrong type read as
// empty text, so a malformed banner gives none and does not fail fetch_account().
std::optional<Banner> parse_banner(const Json& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto it = reply.find("banner");
    if (it == reply.end()) return std::nullopt;
    auto text_of = [&](const char* name) {
        if (it->is_object())
            if (auto m = it->find(name); m != it->end() && m->is_string()) return trim_unicode(m->get<std::string>());
        return std::string();
    };
    std::string title = text_of("title");
    if (title.empty()) return std::nullopt;
    return Banner{title, text_of("url")};
}

Result<AccountBootstrap> fetch_account(std::string_view token, std::string_view fallback_email) {
    // On Linux the platform is reported as "linux" and the package kind as the
    // Debian package ("deb"), where the Windows build tells MSIX from MSI.
    std::string url = portal_base_url() + "/api/desktop/account?os=linux&app_version=" +
                      query_encode(program_version());  // an update stamps a new one
    // Left out of the query when the machine has no id.
    if (auto id = machine_id(); id) url += "&machine_id=" + query_encode(*id);
    url += "&package=deb";
    HttpRequest req{"GET", url,
                    {{"Accept", "application/json"}, {"Authorization", "Bearer " + std::string(token)}}, {}};
    auto client = portal_client(30);
    auto resp = client.send(req);
    if (!resp) return make_error(connect_error(resp.error()));
    if (resp->status == 401 || resp->status == 403)
        return make_error("Phiên đăng nhập đã hết hạn. Vui lòng đăng nhập lại.");
    constexpr std::string_view fallback = "Không thể tải thông tin tài khoản.";
    Json j = body_json(resp->body);
    if (resp->status >= 400 || !ok_true(j)) return make_error(portal_error_message(j, fallback));
    auto blob_it = j.find("secrets_blob");
    if (blob_it == j.end() || !blob_it->is_string())
        return make_error("Không thể giải mã khóa tài khoản (thiếu secrets_blob). Vui lòng cập nhật ứng dụng.");
    // The blob passes through three steps, each with its own error: base64 to bytes,
    // open_secrets_blob() to plain text, parse_secrets() to the fields. Trimming first keeps a
    // line end around the text away from the decoder.
    auto bytes = base64_decode(trim_unicode(blob_it->get<std::string>()));
    if (!bytes) return make_error("không thể giải mã base64 secrets_blob: " + bytes.error().text);
    auto plain = open_secrets_blob(*bytes);
    if (!plain) return plain.error();
    auto secrets = parse_secrets(*plain);
    if (!secrets) return secrets.error();
    // Both keys are required: a reply that lacks one gives an error, never a record with an empty
    // key.
    if (secrets->s1.empty()) return make_error("Tài khoản chưa được cấp khóa API. Vui lòng liên hệ quản trị viên.");
    if (secrets->s2.empty())
        return make_error("Tài khoản chưa được cấp khóa Kelvra Dunvik. Vui lòng liên hệ quản trị viên.");
    AccountBootstrap b;
    b.email = nonempty_string_or(j, "email", std::string(fallback_email));
    // Optional members: when absent or of another type, the field keeps its default and the load
    // goes on.
    if (auto it = j.find("agent_type"); it != j.end() && it->is_string()) b.agent_type = it->get<std::string>();
    b.banner = parse_banner(j);
    if (auto it = j.find("disable_agent_update"); it != j.end() && it->is_boolean())
        b.disable_agent_update = it->get<bool>();
    b.api_key = std::move(secrets->s1);
    b.dunvik_api_key = std::move(secrets->s2);
    return b;
}

// No token, a failed transfer, an error status and a malformed reply all give none; the caller
// cannot tell them apart.
std::optional<CreditBalance> fetch_kiro_credits(const std::optional<std::string>& token) {
    if (!token || token->empty()) return std::nullopt;
    HttpRequest req{"GET", portal_base_url() + "/api/desktop/credits",
                    {{"Accept", "application/json"}, {"Authorization", "Bearer " + *token}}, {}};
    auto client = portal_client(10);
    auto resp = client.send(req);
    if (!resp || resp->status >= 400) return std::nullopt;
    Json j = body_json(resp->body);
    if (!ok_true(j)) return std::nullopt;
    auto total = j.find("kiro_credits"), used = j.find("kiro_credits_used");
    // Both numbers must be there, as a total without the used amount gives no balance.
    if (total == j.end() || used == j.end() || !total->is_number() || !used->is_number()) return std::nullopt;
    return CreditBalance{total->get<double>(), used->get<double>()};
}

// Trailing slashes are dropped so that the join adds exactly one: "/home/a//" becomes "/home/a"
// first. A home of "/" becomes empty, and the result still starts at the root.
std::string remote_kiro_shim_dir(std::string_view home) {
    std::string h(home);
    while (!h.empty() && h.back() == '/') h.pop_back();
    return h + "/" + std::string(remote_shim_dir_rel);
}

std::string remote_kiro_key_file(std::string_view home) {
    return remote_kiro_shim_dir(home) + "/" + std::string(remote_key_file_name);
}

// An assignment to put before a command; the final space separates the two. The shell that runs it
// expands $HOME and reads the file, so the key itself is not in the command text. When the file is
// missing, cat's message is discarded and the variable is empty. The inner quotes are nested
// correctly, as $( ) starts its own quoting, and keep a home path with blanks in one piece.
std::string remote_key_env_prefix() {
    return "KIRO_API_KEY=\"$(cat \"$HOME/" + std::string(remote_shim_dir_rel) + "/" +
           std::string(remote_key_file_name) + "\" 2>/dev/null)\" ";
}

}  // namespace kd
