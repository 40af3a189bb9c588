// The command table: every named command of the front end, one line each, in
// areas. A line is (name, where it runs, JSON arguments in reading order,
// handler). The states a handler needs come through its Invocation's app.
// Lines still commented out are commands whose area is not built yet; until
// their line is enabled such a name answers "Command {name} not found".
#include "lib/dispatcher.h"

#include "lib/builtin_commands.h"

namespace kd {

namespace {

// These helpers pair a key with its kind so that a row reads like a parameter list. The key is
// held as a string_view and not copied, so pass a string literal, as the rows do. Only the type is
// checked: an empty string passes as text, and a handler that needs content has to test for it.
constexpr ArgSpec text(std::string_view k) { return {k, ArgKind::text}; }
// A null and a missing key are the same, so get_api_key sees no workspace for {} or {"workspace":
// null}. An empty string is different: it is stored, and Args::opt_text returns it, which lets
// write_text_file tell an `expect` of "" from none. A number still fails the call.
constexpr ArgSpec opt_text(std::string_view k) { return {k, ArgKind::opt_text}; }
// Takes only JSON true or false; 1 and "true" are type errors. Since the key is required,
// set_skill_enabled cannot mistake a forgotten `enabled` for a request to disable.
constexpr ArgSpec boolean(std::string_view k) { return {k, ArgKind::boolean}; }
// Leaves three outcomes: true, false and not given. A handler that has its own default for the
// last, say for includeHidden, must read it with Args::opt_bool, as Args::boolean turns it into
// false.
constexpr ArgSpec opt_bool(std::string_view k) { return {k, ArgKind::opt_bool}; }
// Lets 0 through 65535 pass, so narrowing the stored uint64 to 16 bits in a handler loses nothing.
// Zero rows or columns get through this check; term_open and term_resize receive them as sent.
constexpr ArgSpec u16(std::string_view k) { return {k, ArgKind::u16}; }
// Bounds a number at 4294967295. That is the limit of the type and no sensible page size, so
// agent_read_cache_page may be handed a very large `limit`.
constexpr ArgSpec u32(std::string_view k) { return {k, ArgKind::u32}; }
// Takes the full unsigned 64-bit range, for ids as well as sizes. A number written 3.0 parses as
// floating point and is refused, though 3 passes. Each key is checked alone: read_text_range may
// get an offset and a length whose sum wraps, for example 18446744073709551615 and 1, which add up
// to 0.
constexpr ArgSpec u64(std::string_view k) { return {k, ArgKind::u64}; }
// The one integer kind that lets negative numbers through: a beforeSeq of -1 reaches the handler
// as -1. It is stored signed, so Args::opt_count and Args::unsigned_int do not find it.
constexpr ArgSpec opt_i64(std::string_view k) { return {k, ArgKind::opt_i64}; }
// An optional unsigned number with the range of u64. Zero counts as given: a maxDepth of 0 arrives
// as 0, while a missing or null one arrives as no value, and the handler has to choose the limit
// itself.
constexpr ArgSpec opt_count(std::string_view k) { return {k, ArgKind::opt_count}; }
// Accepts whole and fractional numbers alike, so credits of 2 and 2.5 both arrive as a double.
// Sign and size are not checked, and whole numbers beyond 9007199254740992 may be rounded.
constexpr ArgSpec number(std::string_view k) { return {k, ArgKind::number}; }
// The array has to be there, but may be empty, so the slide exports can be called with no slides
// at all. Elements keep the order they were sent in.
constexpr ArgSpec text_list(std::string_view k) { return {k, ArgKind::text_list}; }
// For `files` in list_dirs, a missing key and [] both read as an empty list through
// Args::text_list. Ask Args::has where the two should differ.
constexpr ArgSpec opt_text_list(std::string_view k) { return {k, ArgKind::opt_text_list}; }
// Checks presence and nothing else: {"outcome": null} passes, {} does not. The value reaches the
// handler as sent, so agent_respond_permission, agent_record_lines and the relay rows must examine
// its shape themselves before they use members of it.
constexpr ArgSpec json(std::string_view k) { return {k, ArgKind::json}; }
// The value goes through target_from_json, whose error text becomes the detail of the message.
// Null is not taken as absent here; it is handed to target_from_json like any other value.
constexpr ArgSpec target(std::string_view k) { return {k, ArgKind::target}; }
// Missing or null leaves the key unset, and a value that target_from_json rejects still ends the
// call. Handlers pick what absence means by the getter: Args::target gives a default Target,
// Args::opt_target gives none.
constexpr ArgSpec opt_target(std::string_view k) { return {k, ArgKind::opt_target}; }
// As the key is required, a call without `app` ends before its handler runs. The fallback to word
// in Args::office_app therefore never decides which application sideload_install or
// sideload_uninstall works on.
constexpr ArgSpec office_app(std::string_view k) { return {k, ArgKind::office_app}; }
// Only the array itself is checked, and its elements may be of any type. The handler reads it
// through Args::json, which answers null when the key was left out, so agent_start has to expect
// null as well as an array.
constexpr ArgSpec opt_servers(std::string_view k) { return {k, ArgKind::opt_server_list}; }
// Read by the same branch as opt_servers, with elements left unchecked. In agent_prompt it follows
// cwd, sessionId and text, so a malformed attachments value is reported only once those three have
// been accepted.
constexpr ArgSpec opt_attachments(std::string_view k) { return {k, ArgKind::opt_attachment_list}; }

// Short names keep the second column narrow. Inside this namespace they hide outer names, so
// `sync` here is the run mode and not the POSIX function. The helpers above do the same: a handler
// in kd::commands called `text` or `json` would need its qualified name in a row.
constexpr Run sync = Run::sync;
// The run mode belongs to the row; a handler's signature gives no hint of it. list_ssh_hosts takes
// an Invocation and returns Result<Json>, and only this column sends it to the dispatcher, so
// check a handler's row before adding slow work to it.
constexpr Run in_dispatcher = Run::dispatcher;
constexpr Run async = Run::async;

using namespace commands;

// clang-format off
const CommandSpec k_table[] = {
    // Application shell
    {"new_window",                sync,  {}, new_window},
    {"check_for_updates",         async, {}, check_for_updates},
    {"install_update",            async, {}, install_update},

    // Hosts, accounts and agent CLI
    {"auth_login",                async, {target("target"), text("email"), text("password")}, auth_login},
    {"auth_signup",               async, {text("email"), text("password"), text("referralCode")}, auth_signup},
    {"auth_resend_verification",  async, {text("email")}, auth_resend_verification},
    {"auth_logout",               async, {}, auth_logout},
    {"auth_refresh_account",      async, {}, auth_refresh_account},
    {"auth_refresh_keys",         async, {}, auth_refresh_keys},
    {"get_api_key",               sync,  {opt_text("workspace")}, get_api_key},
    {"auth_use_target",           async, {target("target")}, auth_use_target},
    {"auth_current_target",       async, {}, auth_current_target},
    {"get_session",               async, {}, get_session},
    {"auth_prepare_target",       async, {target("target")}, auth_prepare_target},
    {"auth_portal_url",           sync,  {}, auth_portal_url},
    {"term_open",                 sync,  {text("cwd"), u16("rows"), u16("cols"), opt_target("target")}, term_open},
    {"term_write",                sync,  {u64("id"), text("data")}, term_write},
    {"term_resize",               sync,  {u64("id"), u16("rows"), u16("cols")}, term_resize},
    {"term_ack",                  sync,  {u64("id"), u64("chars")}, term_ack},
    {"term_close",                sync,  {u64("id")}, term_close},
    {"list_ssh_hosts",               in_dispatcher, {}, list_ssh_hosts},

    // Agent conversation
    {"agent_start",               async, {text("cwd"), opt_servers("mcpServers"), opt_target("target")}, agent_start},
    {"agent_prompt",              async, {text("cwd"), text("sessionId"), text("text"), opt_attachments("attachments"), opt_bool("skillActive"), opt_text("displayText"), opt_bool("resend")}, agent_prompt},
    {"agent_cancel",              async, {text("cwd"), text("sessionId")}, agent_cancel},
    {"agent_stop",                async, {text("cwd"), text("sessionId")}, agent_stop},
    {"agent_status",              async, {text("cwd"), text("sessionId")}, agent_status},
    {"agent_respond_permission",  async, {text("cwd"), text("sessionId"), text("requestId"), json("outcome")}, agent_respond_permission},
    {"agent_warm",                async, {text("cwd"), opt_target("target")}, agent_warm},
    {"agent_discard_warm",        in_dispatcher, {text("cwd")}, agent_discard_warm},
    {"agent_active_agents",       in_dispatcher, {}, agent_active_agents},
    {"agent_list_models",         async, {text("cwd"), opt_target("target")}, agent_list_models},
    {"agent_set_model",           async, {text("cwd"), opt_text("sessionId"), opt_text("modelId")}, agent_set_model},
    {"agent_list_sessions",       async, {text("cwd"), opt_target("target")}, agent_list_sessions},
    {"agent_suggest_tasks",       async, {text("cwd"), text("prompt"), opt_target("target")}, agent_suggest_tasks},
    {"agent_resume",              async, {text("cwd"), text("sessionId")}, agent_resume},
    {"agent_read_cache_page",     async, {text("cwd"), text("sessionId"), opt_i64("beforeSeq"), u32("limit")}, agent_read_cache_page},
    {"agent_record_lines",        async, {text("cwd"), text("sessionId"), opt_count("turnId"), json("lines")}, agent_record_lines},
    {"agent_consume_credits",     async, {text("agentType"), number("credits")}, agent_consume_credits},
    {"agent_addon_credits",       async, {}, agent_addon_credits},
    {"agent_update_kiro_cli",     async, {}, agent_update_kiro_cli},
    {"agent_update_availability", async, {}, agent_update_availability},
    {"agent_usage",               async, {}, agent_usage},
    {"list_skills",               async, {text("workspace"), opt_target("target")}, list_skills},
    {"survey_canonical_skills",   async, {text("workspace"), opt_target("target")}, survey_canonical_skills},
    {"set_skill_enabled",         async, {text("workspace"), text("name"), boolean("enabled"), opt_text("scope"), opt_target("target")}, set_skill_enabled},

    // Agent tool servers and sandbox
    {"mcp_survey",                async, {opt_text("workspace"), opt_target("target")}, mcp_survey},
    {"mcp_set_server_enabled",    async, {opt_text("workspace"), text("name"), boolean("enabled"), opt_target("target")}, mcp_set_server_enabled},
    {"mcp_set_all_servers_enabled", async, {opt_text("workspace"), boolean("enabled"), opt_target("target")}, mcp_set_all_servers_enabled},
    {"mcp_reconcile",             async, {opt_text("workspace"), opt_target("target")}, mcp_reconcile},
    {"sandbox_engine_status",     async, {}, sandbox_engine_status},
    {"sandbox_detect",            async, {text("host")}, sandbox_detect},
    {"sandbox_list",              async, {}, sandbox_list},
    {"sandbox_propose_name",      async, {}, sandbox_propose_name},
    {"sandbox_create",            async, {text("name")}, sandbox_create},
    {"sandbox_start",             async, {text("host")}, sandbox_start},
    {"sandbox_stop",              async, {text("host")}, sandbox_stop},
    {"sandbox_delete",            async, {text("host")}, sandbox_delete},
    {"sandbox_list_mounts",       async, {text("host")}, sandbox_list_mounts},
    {"sandbox_add_mount",         async, {text("host"), text("hostPath"), opt_text("vmPath")}, sandbox_add_mount},
    {"sandbox_remove_mount",      async, {text("host"), text("vmPath")}, sandbox_remove_mount},
    {"sandbox_config_aliases",    async, {}, sandbox_config_aliases},

    // Workspace files and documents
    {"export_markdown_pdf",       async, {opt_text("workspace"), text("filename"), text("markdown"), text("savePath")}, export_markdown_pdf},
    {"export_markdown_docx",      async, {opt_text("workspace"), text("filename"), text("markdown"), text("savePath")}, export_markdown_docx},
    {"export_slides_pptx",        async, {opt_text("workspace"), text_list("slides"), text("title"), text("savePath")}, export_slides_pptx},
    {"export_slides_pdf",         async, {opt_text("workspace"), text_list("slides"), text("title"), text("savePath")}, export_slides_pdf},
    {"export_poster_png",         async, {opt_text("workspace"), text("html"), text("title"), text("savePath")}, export_poster_png},
    {"export_poster_pdf",         async, {opt_text("workspace"), text("html"), text("title"), text("savePath")}, export_poster_pdf},
    {"convert_office_preview",    async, {opt_text("workspace"), text("path"), opt_target("target")}, convert_office_preview},
    {"convert_office_export",     async, {opt_text("workspace"), text("path"), text("savePath"), opt_target("target")}, convert_office_export},
    {"list_dir",                  async, {text("path"), opt_target("target"), opt_bool("includeHidden")}, list_dir},
    {"list_dirs",                 async, {text_list("paths"), opt_target("target"), opt_bool("includeHidden"), opt_text_list("files"), opt_text("watch")}, list_dirs},
    {"unwatch_dirs",              sync,  {text("watch")}, unwatch_dirs},
    {"read_text_file",            async, {text("path"), opt_target("target")}, read_text_file},
    {"read_text_range",           async, {text("path"), u64("offset"), u64("length"), opt_target("target")}, read_text_range},
    {"read_file_base64",          async, {text("path"), opt_target("target")}, read_file_base64},
    {"write_text_file",           async, {text("path"), text("contents"), opt_target("target"), opt_text("expect")}, write_text_file},
    {"write_file_base64",         async, {text("path"), text("contentsB64"), opt_target("target")}, write_file_base64},
    {"create_file",               async, {text("path"), opt_target("target")}, create_file},
    {"create_dir",                async, {text("path"), opt_target("target")}, create_dir},
    {"remove_path",               async, {text("path"), opt_target("target")}, remove_path},
    {"rename_path",               async, {text("from"), text("to"), opt_target("target")}, rename_path},
    {"copy_path",                 async, {text("src"), text("dest"), opt_target("target")}, copy_path},
    {"copy_in",                   async, {text("src"), text("destDir"), opt_text("destName"), opt_target("target")}, copy_in},
    {"import_attachment",         async, {text("workspace"), text("name"), text("contentsB64"), opt_target("target")}, import_attachment},
    {"read_clipboard_image",      async, {}, read_clipboard_image},

    // Office integration and relay
    {"relay_client_joined",       sync,  {text("workspaceKey"), text("clientId"), text("workspacePath"), text("workspaceName"), boolean("allowRemoteEdits"), opt_target("target")}, relay_client_joined},
    {"relay_client_left",         sync,  {text("workspaceKey"), text("clientId")}, relay_client_left},
    {"relay_set_tool_mode",       sync,  {text("workspaceKey"), text("clientId"), text("mode")}, relay_set_tool_mode},
    {"relay_get_client_mode",     sync,  {text("workspaceKey"), text("clientId")}, relay_get_client_mode},
    {"relay_set_client_grant",    sync,  {text("workspaceKey"), text("clientId"), text("grant")}, relay_set_client_grant},
    {"relay_set_remote_edits",    sync,  {text("workspaceKey"), boolean("allowRemoteEdits")}, relay_set_remote_edits},
    {"relay_get_workspace_name",  sync,  {opt_target("target"), opt_text("workspacePath")}, relay_get_workspace_name},
    {"relay_get_folder_tree",     async, {text("workspaceKey"), text("clientId"), opt_count("maxDepth"), opt_count("maxItems")}, relay_get_folder_tree},
    {"relay_handle_upload",       async, {text("workspaceKey"), text("clientId"), json("data")}, relay_handle_upload},
    {"relay_office_bridge_start", async,  {text("workspaceKey"), text("clientId"), text("surface")}, relay_office_bridge_start},
    {"relay_office_bridge_stop",  sync,  {text("workspaceKey"), text("clientId")}, relay_office_bridge_stop},
    {"relay_office_command_result", sync, {text("controlId"), json("result")}, relay_office_command_result},
    {"relay_endpoint",            sync,  {}, relay_endpoint},
    {"sideload_survey",           async, {}, sideload_survey},
    {"sideload_install",          async, {office_app("app")}, sideload_install},
    {"sideload_uninstall",        async, {office_app("app")}, sideload_uninstall},
};
// clang-format on

}  // namespace

// The span views the static array without copying, so it stays valid for the whole run. Rows are
// grouped by area and not sorted by name, which rules out a binary search, and nothing here
// rejects a name entered twice. k_table is const rather than constexpr, so the static initialisers
// of other files should not count on its rows being built.
std::span<const CommandSpec> command_table() { return k_table; }

}  // namespace kd
