/*
 * Turns the text printed by the CLI into session entries, task suggestions, a model list and usage
 * figures, and turns entries and usage into JSON. The readers first find the part they want: by a
 * line prefix, by a bracketed span that balanced_span measures, or by marker words. What does not
 * fit is left out or gives an empty value; parse_raw_suggestions instead returns an error, which
 * find_suggestions takes as the sign to try the next bracket. The session and suggestion readers
 * strip escape sequences themselves, whereas parse_model_list and parse_usage_output work on the
 * text as given.
 */
#include "chat/chat.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "platform/process.h"

namespace kd {

namespace {

// "[", digits and ";" are not terminators, so a colour code such as ESC "[1;31m" runs on to its
// "m".
bool ends_escape(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '<' || c == '=' || c == '>' || c == '~';
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The bound includes the text's size so that a final newline still yields one last empty line:
    // "a\r\nb\n" gives "a", "b" and "". Empty text gives a single empty line.
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        auto end = nl == std::string_view::npos ? text.size() : nl;
        std::string line(text.substr(start, end - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(std::move(line));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// Returns at least one piece, which lets parse_session_list read parts[0] unchecked, and keeps
// empty pieces: "a||b" on "|" gives "a", "" and "b". The separator must not be empty, or start
// would never advance.
std::vector<std::string> split_on(const std::string& text, std::string_view sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto at = text.find(sep, start);
        out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + sep.size();
    }
    return out;
}

// Expects digits only, as message_count_of collects them. No digits, or a value beyond 64 bits,
// gives none.
std::optional<std::uint64_t> digits_value(const std::string& digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) {
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so n never wraps. With n at 1844674407370955161 a next digit
        // of 5 still fits and gives UINT64_MAX, while a 6 is refused.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

// Leading digits, or else every digit of the part.
std::optional<std::uint64_t> message_count_of(const std::string& part) {
    std::string digits;
    // "12 msgs, 3 new" gives 12, because the run stops at the first non-digit; "about 1,204"
    // starts with a letter, so all its digits are joined into 1204.
    if (!part.empty() && std::isdigit(static_cast<unsigned char>(part.front()))) {
        for (char c : part) {
            if (!std::isdigit(static_cast<unsigned char>(c))) break;
            digits.push_back(c);
        }
    } else {
        for (char c : part)
            if (std::isdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    }
    return digits_value(digits);
}

std::optional<std::string> non_empty(std::string s) {
    if (s.empty()) return std::nullopt;
    return s;
}

// Changes bytes one for one and keeps the length, so a position found in the lowered copy is valid
// in the original. parse_usage_output relies on this.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (is_space(c)) {
            if (!cur.empty()) out.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is collected.
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// A member that is missing, not a string or empty counts as absent, so callers have just one case
// to handle.
std::optional<std::string> text_member(const Json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::string strip_ansi(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\x1b') {
            out.push_back(text[i]);
            continue;
        }
        std::size_t j = i + 1;
        while (j < text.size() && !ends_escape(text[j])) ++j;
        // An escape that never ends swallows the rest of the text. Otherwise i lands on the
        // terminator and the loop's own step moves past it.
        if (j >= text.size()) break;
        i = j;
    }
    return out;
}

// open_at must be the position of an opener, since the span begins there whatever that character
// is. In [1,"]",[2]]x, scanned from 0, the quoted bracket is ignored, the inner pair takes the
// depth to 2 and back, and the span is 0 to 11.
std::optional<Span> balanced_span(std::string_view text, std::size_t open_at, char open, char close) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (std::size_t i = open_at; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            // An escape covers exactly one character: a quote after one backslash stays inside the
            // string, while a quote after two backslashes ends it.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == open) ++depth;
        else if (c == close && --depth == 0) return Span{open_at, i + 1};
    }
    return std::nullopt;
}

// Optional members that have no value are left out, not written as null.
Json session_entry_json(const SessionListEntry& e) {
    Json j = Json::object();
    j["sessionId"] = e.session_id;
    if (e.summary) j["summary"] = *e.summary;
    if (e.relative_time) j["relativeTime"] = *e.relative_time;
    if (e.message_count) j["messageCount"] = *e.message_count;
    if (e.version) j["version"] = *e.version;
    return j;
}

// Each entry is an id line followed by a details line, the next line that is not blank. An id line
// with no details after it still gives an entry holding the id alone.
std::vector<SessionListEntry> parse_session_list(std::string_view output) {
    constexpr std::string_view id_prefix = "Chat SessionId:";
    auto lines = split_lines(strip_ansi(output));
    std::vector<SessionListEntry> out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string line = trim(lines[i]);
        if (line.rfind(id_prefix, 0) != 0) continue;
        std::string id = trim(std::string_view(line).substr(id_prefix.size()));
        if (id.empty()) continue;
        SessionListEntry e;
        e.session_id = std::move(id);
        for (std::size_t k = i + 1; k < lines.size(); ++k) {
            std::string details = trim(lines[k]);
            if (details.empty()) continue;
            auto parts = split_on(details, " | ");
            for (auto& p : parts) p = trim(p);
            // The fields are counted from both ends, because a summary may itself contain " | ".
            // From "2h ago | Fix a | b | 5 msgs | v1" come five parts: the first is the time, the
            // last the version, the one before it the count 5, and parts 1 to 2 are joined again
            // as "Fix a | b".
            const std::size_t n = parts.size();
            e.relative_time = non_empty(parts[0]);
            if (n >= 2) e.version = non_empty(parts[n - 1]);
            if (n >= 3) e.message_count = message_count_of(parts[n - 2]);
            if (n >= 4) {
                std::string summary;
                for (std::size_t p = 1; p <= n - 3; ++p) {
                    if (p > 1) summary += " | ";
                    summary += parts[p];
                }
                e.summary = non_empty(std::move(summary));
            }
            break;
        }
        out.push_back(std::move(e));
    }
    return out;
}

// All or nothing: one element of the wrong shape fails the whole array. An element is an object
// with string title and prompt, where further members are ignored, or an array of exactly two
// strings in that order. An empty array succeeds with no suggestions.
Result<std::vector<RawSuggestion>> parse_raw_suggestions(std::string_view candidate) {
    JsonLimits limits;
    limits.reject_duplicate_keys = true;
    auto parsed = parse_json(candidate, limits);
    if (!parsed) return std::move(parsed).error();
    if (!parsed->is_array()) return Error(invalid_type(*parsed, "a sequence"));
    std::vector<RawSuggestion> out;
    for (const auto& el : *parsed) {
        RawSuggestion s;
        if (el.is_object()) {
            auto title = el.find("title"), prompt = el.find("prompt");
            if (title == el.end()) return Error(missing_field("title"));
            if (prompt == el.end()) return Error(missing_field("prompt"));
            if (!title->is_string()) return Error(invalid_type(*title, "a string"));
            if (!prompt->is_string()) return Error(invalid_type(*prompt, "a string"));
            s.title = title->get<std::string>();
            s.prompt = prompt->get<std::string>();
        } else if (el.is_array() && el.size() == 2 && el[0].is_string() && el[1].is_string()) {
            s.title = el[0].get<std::string>();
            s.prompt = el[1].get<std::string>();
        } else {
            return Error(invalid_type(el, "struct RawSuggestion"));
        }
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<TaskSuggestion> clean_suggestions(const std::vector<RawSuggestion>& raw) {
    std::vector<TaskSuggestion> out;
    for (const auto& r : raw) {
        std::string prompt = trim(r.prompt);
        // A suggestion without a prompt is dropped even when it has a title; one without a title
        // gets the first six words of its prompt, so "Add tests for the new login flow" is titled
        // "Add tests for the new login".
        if (prompt.empty()) continue;
        std::string title = trim(r.title);
        if (title.empty()) {
            auto words = words_of(prompt);
            for (std::size_t i = 0; i < words.size() && i < 6; ++i) {
                if (i) title.push_back(' ');
                title += words[i];
            }
        }
        out.push_back({std::move(title), std::move(prompt)});
    }
    return out;
}

std::vector<TaskSuggestion> find_suggestions(std::string_view answer) {
    std::string text = strip_ansi(answer);
    // The search resumes one character after the rejected opener, not after its span, so an array
    // nested inside a rejected one is still tried. In "[note] [["A","B"]]" the first span is not
    // JSON, and the second gives title A with prompt B.
    for (auto at = text.find('['); at != std::string::npos; at = text.find('[', at + 1)) {
        auto span = balanced_span(text, at, '[', ']');
        if (!span) continue;  // this opener never closes; a later one may
        auto raw = parse_raw_suggestions(std::string_view(text).substr(span->begin, span->end - span->begin));
        if (!raw) continue;
        auto cleaned = clean_suggestions(*raw);
        // An array that parses but leaves nothing after cleaning, such as "[]", does not end the
        // search.
        if (!cleaned.empty()) return cleaned;
    }
    return {};
}

ModelList parse_model_list(std::string_view output) {
    ModelList list;
    auto at = output.find('{');
    if (at == std::string_view::npos) return list;
    auto span = balanced_span(output, at, '{', '}');
    if (!span) return list;
    auto parsed = parse_json(output.substr(span->begin, span->end - span->begin));
    if (!parsed || !parsed->is_object()) return list;
    if (auto models = parsed->find("models"); models != parsed->end() && models->is_array()) {
        for (const auto& m : *models) {
            // Unlike the suggestions, a bad entry costs only itself: without a usable model_id it
            // is skipped and the others are kept.
            if (!m.is_object()) continue;
            auto id = text_member(m, "model_id");
            if (!id) continue;
            ModelInfo info;
            info.id = *id;
            info.name = text_member(m, "model_name").value_or(*id);
            info.description = text_member(m, "description");
            list.models.push_back(std::move(info));
        }
    }
    // Passed on as printed, without checking that the id occurs among the models read above.
    list.default_id = text_member(*parsed, "default_model");
    return list;
}

// Reads a number at the front and ignores what follows, so "1,234.5 credits" gives 1234.5. Signs
// are not accepted: "-5" gives none.
std::optional<double> parse_usage_number(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    std::string collected;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == ',') continue;
        if ((c >= '0' && c <= '9') || c == '.') collected.push_back(c);
        else break;
    }
    if (collected.empty()) return std::nullopt;
    auto points = std::count(collected.begin(), collected.end(), '.');
    if (points > 1 || collected == ".") return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(collected.c_str(), &end);
    // strtod follows the locale's decimal point. Where that is not ".", it stops early on "12.5",
    // and the result is none, not 12.
    if (!end || *end != '\0') return std::nullopt;
    return v;
}

// The three parts are looked for independently, and one that is not found leaves its members
// empty. Markers are found in the lowered copy, but values are cut from the original so that the
// plan keeps its case.
UsageInfo parse_usage_output(std::string_view text) {
    UsageInfo u;
    const std::string lower = lower_ascii(text);
    if (auto credits = lower.find("credits"); credits != std::string::npos) {
        if (auto open = lower.find('(', credits); open != std::string::npos) {
            // Each search starts after the previous hit, so the words must come in order. "Credits
            // (12.5 of 1,000 covered)" gives used 12.5 and total 1000.
            if (auto of = lower.find(" of ", open + 1); of != std::string::npos) {
                u.used = parse_usage_number(text.substr(open + 1, of - open - 1));
                u.total = parse_usage_number(text.substr(of + 4));
            }
        }
    }
    if (auto resets = lower.find("resets on"); resets != std::string::npos) {
        std::size_t i = resets + 9;
        while (i < text.size() && is_space(text[i])) ++i;
        std::string_view day = text.substr(i, 10);
        // Near the end of the text substr returns fewer than 10 characters, and this check keeps
        // the loop from indexing past them. Only the shape is judged: digits, with "-" at
        // positions 4 and 7.
        bool ok = day.size() == 10;
        for (std::size_t k = 0; ok && k < 10; ++k)
            ok = (k == 4 || k == 7) ? day[k] == '-' : std::isdigit(static_cast<unsigned char>(day[k])) != 0;
        if (ok) u.resets_on = std::string(day);
    }
    if (auto est = lower.find("estimated usage"); est != std::string::npos) {
        // 15 is the length of "estimated usage". The plan is the first piece on the rest of that
        // line that is neither empty nor the reset note: " | Resets on ... | PRO" gives "PRO".
        std::size_t start = est + 15;
        std::size_t end = text.find('\n', start);
        std::string rest(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        for (auto& piece : split_on(rest, "|")) {
            std::string p = trim(piece);
            if (p.empty() || lower_ascii(p).rfind("resets on", 0) == 0) continue;
            u.plan = p;
            break;
        }
    }
    return u;
}

std::optional<std::uint32_t> usage_percent(const UsageInfo& u) {
    // Written as a negated comparison so that a NaN total is refused along with zero and negative
    // ones.
    if (!u.used || !u.total || !(*u.total > 0)) return std::nullopt;
    double pct = std::round(*u.used / *u.total * 100.0);
    // Clamped before the cast, since converting a double outside the target's range is undefined.
    // 25 of 300 gives 8, and 450 of 300 gives 100.
    if (pct < 0) pct = 0;
    if (pct > 100) pct = 100;
    return static_cast<std::uint32_t>(pct);
}

Json usage_json(const UsageInfo& u) {
    // percent_used alone does not count as an answer. It is written only if the caller has filled
    // it in, for example from usage_percent.
    if (!u.used && !u.total && !u.plan && !u.resets_on) return nullptr;
    Json j = Json::object();
    if (u.used) j["used"] = *u.used;
    if (u.total) j["total"] = *u.total;
    if (u.plan) j["plan"] = *u.plan;
    if (u.resets_on) j["resetsOn"] = *u.resets_on;
    if (u.percent_used) j["percentUsed"] = *u.percent_used;
    return j;
}

}  // namespace kd
