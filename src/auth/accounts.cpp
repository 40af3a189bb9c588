#include "auth/accounts.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include "auth/secrets.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace kd {

namespace {

// One save or load at a time in this process, so the accounts file and the
// secrets store are always written as a pair.
std::recursive_mutex& creds_lock() {
    static std::recursive_mutex m;
    return m;
}

struct ParseFailure {};

// Parses and refuses a member name given twice in one object.
std::optional<Json> parse_strict(const std::string& text) {
    auto j = parse_json(text, {.reject_duplicate_keys = true});
    if (!j) return std::nullopt;
    return std::move(*j);
}

const Json* member(const Json& obj, const char* name) {
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
}

std::string req_string(const Json& obj, const char* name) {
    const Json* v = member(obj, name);
    if (!v || !v->is_string()) throw ParseFailure{};
    return v->get<std::string>();
}

std::string default_string(const Json& obj, const char* name) {
    const Json* v = member(obj, name);
    if (!v) return {};
    if (!v->is_string()) throw ParseFailure{};
    return v->get<std::string>();
}

std::optional<std::string> opt_string(const Json& obj, const char* name) {
    const Json* v = member(obj, name);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) throw ParseFailure{};
    return v->get<std::string>();
}

Target req_target(const Json& v) {
    auto t = target_from_json(v);
    if (!t) throw ParseFailure{};
    return *t;
}

// The record as the file holds it, or none when the file is unreadable.
std::optional<Creds> parse_creds_file(const std::string& text) {
    auto parsed = parse_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& top = *parsed;
    try {
        std::optional<Target> active_target;
        if (const Json* t = member(top, "active_target"); t && !t->is_null()) active_target = req_target(*t);
        std::optional<StoredAccount> account;
        if (const Json* a = member(top, "account"); a && !a->is_null()) {
            if (!a->is_object()) throw ParseFailure{};
            account = StoredAccount{req_string(*a, "email"), default_string(*a, "api_key"),
                                    default_string(*a, "dunvik_api_key"), opt_string(*a, "token")};
        }
        std::optional<std::string> active = opt_string(top, "active");
        // The older shape: every legacy record must read, whichever is chosen.
        std::vector<std::pair<std::string, std::pair<StoredAccount, Target>>> legacy;
        if (const Json* accs = member(top, "accounts")) {
            if (!accs->is_object()) throw ParseFailure{};
            for (auto it = accs->begin(); it != accs->end(); ++it) {
                const Json& r = it.value();
                if (!r.is_object()) throw ParseFailure{};
                const Json* t = member(r, "target");
                if (!t) throw ParseFailure{};
                legacy.push_back({it.key(),
                                  {StoredAccount{req_string(r, "email"), req_string(r, "api_key"),
                                                 req_string(r, "dunvik_api_key"), opt_string(r, "token")},
                                   req_target(*t)}});
            }
        }
        Creds c;
        if (account) {
            c.account = std::move(account);
            c.active_target = active_target;
        } else if (!legacy.empty()) {
            const auto* chosen = &legacy.front().second;
            bool named = false;
            if (active)
                for (const auto& [name, rec] : legacy)
                    if (name == *active) {
                        chosen = &rec;
                        named = true;
                        break;
                    }
            c.account = chosen->first;
            if (named) c.active_target = chosen->second;
        }
        return c;
    } catch (const ParseFailure&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> creds_path() {
    auto home = profile_dir();  // $HOME stands for the profile folder
    if (!home) return std::nullopt;
    return *home + "/.kiro/settings/kelvra-auth.json";
}

std::string creds_file_text(const Creds& creds) {
    Json j = Json::object();
    if (creds.account) j["account"] = Json{{"email", creds.account->email}};
    if (creds.active_target) j["active_target"] = target_to_json(*creds.active_target);
    return j.dump(2) + "\n";
}

Creds load_creds() {
    std::lock_guard l(creds_lock());
    auto path = creds_path();
    if (!path) return {};
    Creds unreadable;
    unreadable.file_unreadable = true;
    auto bytes = read_file(*path);
    if (!bytes) {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::symlink_status(*path, ec)) ? unreadable : Creds{};
    }
    if (!is_valid_utf8(*bytes)) return unreadable;
    // An empty file holds no sign-in to lose.
    if (trim(*bytes).empty()) return {};
    auto parsed = parse_creds_file(*bytes);
    if (!parsed) return unreadable;
    Creds c = std::move(*parsed);
    if (!c.account) return {};
    StoredAccount& a = *c.account;
    if (!a.api_key.empty() || !a.dunvik_api_key.empty() || a.token) {
        // Clear-text secrets of an older file move into the store now; the
        // caller keeps them for this once even when the move fails.
        (void)save_creds(c);
        return c;
    }
    auto s = read_secrets();
    if (s.ok() && s->has_value()) {
        a.api_key = (*s)->s1;
        a.dunvik_api_key = (*s)->s2;
        a.token = (*s)->s3;
    }
    return c;
}

Result<void> save_creds(const Creds& creds) {
    std::lock_guard l(creds_lock());
    auto path = creds_path();
    if (!path) return make_error("could not resolve home directory");
    KD_TRY_VOID(create_dirs(parent_path(*path)));
    // The store first: the file is only rewritten without the keys once they are
    // safe in the store, so a failed store write never loses them.
    if (creds.account)
        KD_TRY_VOID(write_secrets(Secrets{creds.account->api_key, creds.account->dunvik_api_key, creds.account->token}));
    return write_file_atomic(*path, creds_file_text(creds));
}

Result<StoredAccount> require_login(const Creds& creds) {
    if (!creds.account) return make_error(not_signed_in_text);
    return *creds.account;
}

}  // namespace kd
