// The accounts file (kelvra-auth.json beside the agent CLI's cli.json): which
// portal account is signed in on this computer and the target last used. Keys
// and the login token never stay in it; they live in the secrets store
// (auth/secrets.h). Every caller reads the file afresh and writes the whole
// record back; the last writer's record stands. Each load and save holds one
// process-wide lock, so the file and the store are always written as a pair.
// Blocking; callable from any thread (callers use the blocking pool).
#pragma once

#include <optional>
#include <string>

#include "platform/result.h"
#include "remote/remote.h"

namespace kd {

struct StoredAccount {
    std::string email;
    std::string api_key;         // handed to the agent CLI as KIRO_API_KEY; empty when none
    std::string dunvik_api_key;  // product key for the hosted services; empty when none
    std::optional<std::string> token;  // portal login token
};

struct Creds {
    std::optional<StoredAccount> account;
    std::optional<Target> active_target;
    // Set by load_creds when the file is there but gave no record (unreadable,
    // not UTF-8 or not of the file's shape): a sign-in was saved and is lost.
    bool file_unreadable = false;

    bool has_email() const { return account.has_value(); }
};

inline constexpr const char* not_signed_in_text = "Chưa đăng nhập. Vui lòng đăng nhập trước.";

// ~/.kiro/settings/kelvra-auth.json ($HOME stands for the profile folder).
std::optional<std::string> creds_path();
// Never fails: every problem yields the empty record (file_unreadable says
// when the file was there). May migrate an older file.
Creds load_creds();
Result<void> save_creds(const Creds& creds);
Result<StoredAccount> require_login(const Creds& creds);

// The file's text for a record (pretty JSON and a final line feed).
std::string creds_file_text(const Creds& creds);

}  // namespace kd
