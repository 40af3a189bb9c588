/*
 * Turns the skill folders on a target into JSON for the picker and installs or removes the
 * built-in bundle. Listing walks the user's folder first and the workspace's second, reads each
 * SKILL.md, splits it into front matter and body, and lets the later scope win when ids collide.
 * The survey looks at folder names alone, while enabling writes the bundle's files and disabling
 * deletes its folders. Nothing is cached between calls, so each answer comes from a fresh look at
 * the target.
 */
#include "chat/skills/skills.h"

#include <nlohmann/json.hpp>

#include <unicode/unistr.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "commands/fs/fs.h"
#include "platform/process.h"

namespace kd {

namespace {

// Lets callers append "/..." without doubling the slash. A base of "/" becomes empty, so
// skills_dir("/") yields "/.kiro/skills".
std::string without_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

std::string skills_dir(const std::string& base) { return without_trailing_slashes(base) + "/.kiro/skills"; }

std::string lower_ascii(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Lowercases beyond ASCII, so that names such as "Éclair" and "éclair" get the same sort key.
std::string unicode_lower(const std::string& s) {
    std::string out;
    icu::UnicodeString::fromUTF8(s).toLower().toUTF8String(out);
    return out;
}

std::size_t indent_of(std::string_view line) {
    std::size_t n = 0;
    while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
    return n;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out += sep;
        out += parts[i];
    }
    return out;
}

std::set<std::string> folder_names(const Target& t, const std::string& dir) {
    std::set<std::string> out;
    auto entries = list_dir_on_target(t, dir, false);
    // A folder that cannot be listed counts as one without skills, which makes the survey report
    // "not installed" rather than fail.
    if (!entries) return out;
    for (const auto& e : *entries)
        if (e.is_dir) out.insert(e.name);
    return out;
}

bool bundle_in(const std::set<std::string>& names) {
    // Every folder of the bundle must be present; one missing folder makes the whole bundle count
    // as not installed. The files inside are not looked at.
    for (auto f : builtin_skill_bundle().folders)
        if (!names.count(std::string(f))) return false;
    return true;
}

}  // namespace

SkillFrontMatter parse_skill_md(std::string_view raw) {
    std::string text;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Only the CR of a CRLF pair is dropped; a CR standing alone stays in the text.
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
        text.push_back(raw[i]);
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        auto nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    SkillFrontMatter out;
    std::size_t close = 0;
    if (lines.empty() || trim(lines[0]) != "---") {
        out.body = trim(text);
        return out;
    }
    for (close = 1; close < lines.size() && trim(lines[close]) != "---"; ++close) {}
    // An opening "---" without a closing one is no front matter: the whole text, marker included,
    // becomes the body and no field is set.
    if (close >= lines.size()) {
        out.body = trim(text);
        return out;
    }
    auto assign = [&](const std::string& key, std::string value) {
        // An empty value leaves the field unset, so the caller's fallback applies. When a key
        // occurs twice, the last non-empty value wins.
        if (value.empty()) return;
        if (key == "name") out.name = std::move(value);
        else if (key == "description") out.description = std::move(value);
    };
    for (std::size_t i = 1; i < close;) {
        const std::string& line = lines[i];
        // The first colon splits the line, so "description: a: b" gives the value "a: b". Lines
        // without a colon are skipped.
        auto colon = line.find(':');
        if (colon == std::string::npos) {
            ++i;
            continue;
        }
        std::string key = lower_ascii(trim(line.substr(0, colon)));
        std::string value = trim(line.substr(colon + 1));
        std::size_t indent = indent_of(line);
        ++i;
        // Only the first character picks the block style, so ">-" is handled like ">". The block
        // takes blank lines and lines indented deeper than the key, and never runs past the
        // closing marker.
        if (!value.empty() && (value[0] == '>' || value[0] == '|')) {
            bool folded = value[0] == '>';
            std::vector<std::string> block;
            while (i < close && (trim(lines[i]).empty() || indent_of(lines[i]) > indent)) block.push_back(trim(lines[i++]));
            std::string joined;
            // For the lines "one", blank, "two", the folded style gives "one two" and the literal
            // style keeps the blank line between them. Each line was trimmed already, so deeper
            // indentation inside a literal block is lost.
            if (folded) {
                std::vector<std::string> words;
                for (auto& b : block)
                    if (!b.empty()) words.push_back(b);
                joined = join(words, " ", 0, words.size());
            } else {
                joined = join(block, "\n", 0, block.size());
            }
            assign(key, trim(joined));
            continue;
        }
        // One matching pair of quotes is removed and escapes inside are left as written. The size
        // check keeps a value that is a single quote character from being taken as its own pair.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        assign(key, value);
    }
    out.body = trim(join(lines, "\n", close + 1, lines.size()));
    return out;
}

Json list_skills_body(const Target& t, const std::string& workspace) {
    std::vector<std::pair<std::string, std::string>> scopes;  // origin, folder
    // The order matters: the workspace comes last, so its entries replace the user's in by_id.
    if (auto home = home_dir_on(t)) scopes.emplace_back("user", skills_dir(*home));
    if (!workspace.empty()) scopes.emplace_back("workspace", skills_dir(workspace));
    std::set<std::string> canonical;
    for (auto f : builtin_skill_bundle().folders) canonical.insert(std::string(f));
    std::map<std::string, Json> by_id;
    for (const auto& [origin, dir] : scopes) {
        auto entries = list_dir_on_target(t, dir, false);
        if (!entries) continue;
        for (const auto& e : *entries) {
            if (!e.is_dir) continue;
            std::string id = trim(e.name);
            if (id.empty()) continue;
            std::string path = without_trailing_slashes(e.path) + "/SKILL.md";
            auto text = read_text_on_target(t, path);
            if (!text) continue;
            auto fm = parse_skill_md(*text);
            // A skill with no instructions is left out, as is a folder whose SKILL.md cannot be
            // read.
            if (fm.body.empty()) continue;
            Json s = Json::object();
            s["id"] = id;
            s["name"] = fm.name.value_or(id);
            s["description"] = fm.description.value_or("");
            s["instructions"] = fm.body;
            s["origin"] = origin;
            s["path"] = path;
            s["canonical"] = canonical.count(id) > 0;
            // The key is the trimmed folder name, not the name in the front matter, so two skills
            // with different folders may show the same name.
            by_id[id] = std::move(s);
        }
    }
    std::vector<Json> list;
    for (auto& [id, s] : by_id) list.push_back(std::move(s));
    // The map hands the skills over in id order, and the stable sort keeps that order among names
    // that differ only in case.
    std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
        return unicode_lower(a["name"].get<std::string>()) < unicode_lower(b["name"].get<std::string>());
    });
    return Json(list);
}

Json survey_builtin_skills(const Target& t, const std::string& workspace) {
    std::set<std::string> user, ws;
    if (auto home = home_dir_on(t)) user = folder_names(t, skills_dir(*home));
    if (!trim(workspace).empty()) ws = folder_names(t, skills_dir(workspace));
    const auto& b = builtin_skill_bundle();
    Json s = Json::object();
    s["name"] = b.name;
    s["label"] = b.label;
    s["description"] = b.description;
    bool g = bundle_in(user), w = bundle_in(ws);
    s["installed"] = g || w;
    s["globalInstalled"] = g;
    s["workspaceInstalled"] = w;
    return Json::array({s});
}

Result<void> set_skill_enabled_body(const Target& t, const std::string& workspace, const std::string& name,
                                    bool enabled, SkillScope scope) {
    const auto& b = builtin_skill_bundle();
    // Checked before any path is built, so an unknown name touches nothing on the target.
    if (name != b.name) return Error("Unknown skill: " + name);
    std::string base;
    if (scope == SkillScope::workspace) {
        if (trim(workspace).empty()) return Error(std::string(no_workspace_for_skill));
        base = without_trailing_slashes(workspace) + "/.kiro/skills";
    } else {
        auto home = home_dir_on(t);
        if (!home) return std::move(home).error();
        base = skills_dir(*home);
    }
    // Writing stops at the first file that fails and returns its error; files written before it
    // stay in place.
    if (enabled) {
        // Each file is replaced whole (temporary file, then rename).
        for (const auto& f : b.files) KD_TRY_VOID(write_bytes_on_target(t, base + "/" + std::string(f.path), f.text));
        return {};
    }
    // Whole folders go, including files a user added to them. The outcome of each removal is not
    // reported, and a folder that does not exist is no error.
    for (auto folder : b.folders) {
        std::string path = base + "/" + std::string(folder);
        if (t.is_local()) {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        } else if (auto cmd = target_command(t, "rm -rf " + shell_quote(path))) {
            (void)run_with_timeout(std::move(*cmd), 120);
        }
    }
    return {};
}

Result<void> refresh_skills_for_target(const Target& t) {
    auto home = home_dir_on(t);
    if (!home) return std::move(home).error();
    (void)survey_builtin_skills(t, "");
    return {};
}

}  // namespace kd
