/*
 * Reads command arguments through Args::read and checks both what is accepted and the exact
 * wording of refusals. A table feeds one value at a time, under the key k, to read_one, which
 * turns the outcome into a string: empty for accepted, the error text otherwise. The later tests
 * pass several keys at once and look at the typed getters, at which failing key is named, and at
 * payloads that arrive as raw bytes. Messages are compared whole, so changed wording in the reader
 * shows up here.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/args.h"

using namespace kd;

namespace {

// One row of the table. An absent key and a key holding null are separate cases: text refuses both
// with different messages, opt_text takes both, and json takes null but not absence.
struct KindCase {
    const char* name;
    ArgKind kind;
    const char* json;  // the value under key "k"; nullptr = key absent
    const char* error; // nullptr = accepted
};

std::string read_one(ArgKind kind, const char* json, Args* out = nullptr) {
    // Starts as an empty object, so a null json pointer leaves k out altogether, where the text
    // "null" stores a JSON null. A text that is given has to parse, since the result is
    // dereferenced at once.
    Json args = Json::object();
    // Parsed as the page's messages are, repeated members kept.
    if (json) args["k"] = *parse_json(json, {.keep_duplicate_keys = true});
    auto r = Args::read("cmd", {{"k", kind}}, args);
    if (r.ok()) {
        if (out) *out = *r;
        return "";
    }
    return r.error().text;
}

}  // namespace

TEST(Args, every_kind_accepts_and_refuses_as_the_table_says) {
    // Refusals share this prefix, whether the key is missing or its value is wrong, so the table
    // holds just the part after it.
    const std::string pre = "invalid args `k` for command `cmd`: ";
    // Numbers are judged by their JSON type before their range: 24.0 is refused for u16 as a
    // floating point, though 24 would fit, while 70000 is an integer and fails as an invalid
    // value. Limits are tried from both sides, such as 4294967295 and 4294967296 for u32.
    const KindCase cases[] = {
        {"text ok", ArgKind::text, "\"a\"", nullptr},
        {"text absent", ArgKind::text, nullptr, "command cmd missing required key k"},
        {"text null", ArgKind::text, "null", "invalid type: null, expected a string"},
        {"text number", ArgKind::text, "5", "invalid type: integer `5`, expected a string"},
        {"opt text absent", ArgKind::opt_text, nullptr, nullptr},
        {"opt text null", ArgKind::opt_text, "null", nullptr},
        {"opt text wrong", ArgKind::opt_text, "true", "invalid type: boolean `true`, expected a string"},
        {"bool ok", ArgKind::boolean, "false", nullptr},
        {"bool string", ArgKind::boolean, "\"true\"", "invalid type: string \"true\", expected a boolean"},
        {"opt bool wrong", ArgKind::opt_bool, "1", "invalid type: integer `1`, expected a boolean"},
        {"u16 max", ArgKind::u16, "65535", nullptr},
        {"u16 over", ArgKind::u16, "70000", "invalid value: integer `70000`, expected u16"},
        {"u16 float", ArgKind::u16, "24.0", "invalid type: floating point `24.0`, expected u16"},
        {"u16 negative", ArgKind::u16, "-1", "invalid value: integer `-1`, expected u16"},
        {"u32 max", ArgKind::u32, "4294967295", nullptr},
        {"u32 over", ArgKind::u32, "4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"u64 max", ArgKind::u64, "18446744073709551615", nullptr},
        {"u64 float", ArgKind::u64, "5.0", "invalid type: floating point `5.0`, expected u64"},
        {"u64 null", ArgKind::u64, "null", "invalid type: null, expected u64"},
        {"u32 huge float", ArgKind::u32, "1e300", "invalid type: floating point `1e+300`, expected u32"},
        {"u64 huge negative float", ArgKind::u64, "-1e300", "invalid type: floating point `-1e+300`, expected u64"},
        {"u64 float past i64", ArgKind::u64, "1e19", "invalid type: floating point `1e+19`, expected u64"},
        {"i64 negative", ArgKind::opt_i64, "-1", nullptr},
        {"i64 too big", ArgKind::opt_i64, "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
        {"i64 absent", ArgKind::opt_i64, nullptr, nullptr},
        {"i64 float", ArgKind::opt_i64, "5.0", "invalid type: floating point `5.0`, expected i64"},
        {"count negative", ArgKind::opt_count, "-3", "invalid value: integer `-3`, expected u64"},
        {"number int", ArgKind::number, "3", nullptr},
        {"number float", ArgKind::number, "2.5", nullptr},
        {"number text", ArgKind::number, "\"2\"", "invalid type: string \"2\", expected f64"},
        {"list ok", ArgKind::text_list, "[\"a\",\"b\"]", nullptr},
        {"list element", ArgKind::text_list, "[\"a\",1]", "invalid type: integer `1`, expected a string"},
        {"list not array", ArgKind::text_list, "{}", "invalid type: map, expected a sequence"},
        {"json null kept", ArgKind::json, "null", nullptr},
        {"json absent", ArgKind::json, nullptr, "command cmd missing required key k"},
        {"target local", ArgKind::target, "{\"kind\":\"local\"}", nullptr},
        {"target absent", ArgKind::target, nullptr, "command cmd missing required key k"},
        {"target null", ArgKind::target, "null", "invalid type: null, expected internally tagged enum Target"},
        {"opt target null", ArgKind::opt_target, "null", nullptr},
        {"opt target bad", ArgKind::opt_target, "{\"kind\":\"ssh\"}", "missing field `host`"},
        {"target host twice", ArgKind::target, "{\"kind\":\"ssh\",\"host\":\"a\",\"host\":\"b\"}", "duplicate field `host`"},
        {"office word", ArgKind::office_app, "\"word\"", nullptr},
        {"office object form", ArgKind::office_app, "{\"excel\":null}", nullptr},
        {"office capitalised", ArgKind::office_app, "\"Word\"", "unknown variant `Word`, expected one of `word`, `excel`, `powerpoint`"},
        {"servers array", ArgKind::opt_server_list, "[]", nullptr},
        {"servers object", ArgKind::opt_server_list, "{}", "invalid type: map, expected a sequence"},
    };
    for (const auto& c : cases) {
        auto got = read_one(c.kind, c.json);
        // A null error expects the empty string that read_one gives for success; c.name tells the
        // rows apart in a failure.
        if (c.error) EXPECT_EQ(got, pre + c.error) << c.name;
        else EXPECT_EQ(got, "") << c.name;
    }
}

TEST(Args, values_come_back_typed_and_absent_optionals_have_no_value) {
    Json raw = Json::parse(R"({"cwd":"/w","beforeSeq":-1,"limit":100,"modelId":null,"outcome":null,
                               "app":{"powerpoint":null},"target":{"kind":"ssh","host":"box","extra":1}})");
    auto r = Args::read("c", {{"cwd", ArgKind::text}, {"beforeSeq", ArgKind::opt_i64}, {"limit", ArgKind::u32},
                              {"modelId", ArgKind::opt_text}, {"missing", ArgKind::opt_bool},
                              {"outcome", ArgKind::json}, {"app", ArgKind::office_app},
                              {"target", ArgKind::opt_target}},
                        raw);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->text("cwd"), "/w");
    EXPECT_EQ(r->opt_i64("beforeSeq"), -1);
    EXPECT_EQ(r->unsigned_int("limit"), 100u);
    // modelId is present as null and missing is not sent at all; both come back without a value.
    EXPECT_FALSE(r->opt_text("modelId").has_value());
    EXPECT_FALSE(r->opt_bool("missing").has_value());
    // For the json kind null is a value of its own: the key counts as present and the null is
    // handed on.
    EXPECT_TRUE(r->has("outcome"));
    EXPECT_TRUE(r->json("outcome").is_null());
    EXPECT_EQ(r->office_app("app"), OfficeApp::powerpoint);
    // The unknown member extra in the target object is ignored, so the result equals a plain ssh
    // target for box.
    EXPECT_EQ(r->opt_target("target"), Target::ssh("box"));
}

TEST(Args, first_failing_key_in_reading_order_is_reported) {
    // email and password are both absent; the keys are read in the order of the list, so the
    // message names email and password is not mentioned.
    auto r = Args::read("auth_login", {{"target", ArgKind::target}, {"email", ArgKind::text}, {"password", ArgKind::text}},
                        Json::parse(R"({"target":{"kind":"local"}})"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "invalid args `email` for command `auth_login`: command auth_login missing required key email");
}

TEST(Args, a_bytes_payload_fails_the_first_key_only_for_commands_with_arguments) {
    // The last argument marks the payload as raw bytes. No key can be looked up in one, so the
    // first listed key, id, fails; with an empty list there is no key to fail and the read
    // succeeds.
    auto r = Args::read("term_write", {{"id", ArgKind::u64}, {"data", ArgKind::text}}, Json(), true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text,
              "invalid args `id` for command `term_write`: command term_write expected a value for key id but the IPC "
              "call used a bytes payload");
    EXPECT_TRUE(Args::read("list_ssh_hosts", {}, Json(), true).ok());
}
