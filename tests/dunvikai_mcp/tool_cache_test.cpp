#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "dunvikai_mcp/dunvikai_mcp.h"
#include "dunvikai_mcp/hosted_fixture.h"
#include "dunvikai_mcp/server.h"
#include "platform/paths.h"

using namespace kd;
using namespace kd::dunvikai_mcp;
using kd::test::HostedServices;
using kd::test::TempDir;

namespace {

// A tool without a name shows up as "?", so a comparison fails with a readable list. A name that
// is not a string makes value() throw instead.
std::vector<std::string> names_of(const Json& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t.value("name", "?"));
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Hidden files are included, so a temporary file left behind by a writer would show. A folder that
// cannot be opened gives an empty list, and sorting removes the dependence on readdir's order.
std::vector<std::string> folder_entries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (auto* e = ::readdir(d))
            if (std::string n = e->d_name; n != "." && n != "..") out.push_back(n);
        ::closedir(d);
    }
    return sorted(out);
}

// The assertion sits in its own function because it returns on failure. It marks the test as
// failed but does not stop the caller, which goes on without the file.
void write_text(const std::string& path, const std::string& text) { ASSERT_TRUE(write_file_atomic(path, text).ok()); }

// Puts the time under the caller's control, which write_cache does not offer: it stamps the file
// itself. Each tool gets a minimal object schema besides its name.
std::string cache_text(const std::vector<std::string>& names, std::uint64_t fetched_at) {
    Json doc = Json::object();
    doc["tools"] = Json::array();
    for (const auto& n : names) doc["tools"].push_back(Json{{"name", n}, {"inputSchema", Json{{"type", "object"}}}});
    doc["fetched_at"] = fetched_at;
    return doc.dump();
}

// Waits until no refresh of this process runs.
void settle() {
    // Polls up to 400 times with 50 ms between, so about 20 seconds, and returns at once when
    // nothing is running.
    for (int i = 0; i < 400 && background_refresh_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(background_refresh_running());
}

}  // namespace

// The service is what stands before the first "__": "a__b__x" belongs to "a", not "a__b". An empty
// service part ("__x") counts as none, while an empty tool part ("svc__") is accepted.
TEST(ToolNames, service_part_and_namespacing) {
    struct Case {
        Json tool;
        std::optional<std::string> service;
    };
    const Case cases[] = {
        {{{"name", "ocr__read_text"}}, "ocr"},
        {{{"name", "a__b__x"}}, "a"},
        {{{"name", "svc__"}}, "svc"},
        {{{"name", "__x"}}, std::nullopt},
        {{{"name", "plain"}}, std::nullopt},
        {{{"name", 5}}, std::nullopt},
        {Json::object(), std::nullopt},
        {Json::array({"a__b"}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tool_service(c.tool), c.service) << c.tool.dump();

    EXPECT_EQ(namespaced_tool("ocr", "read_text"), "ocr__read_text");
    Json tool = Json::parse(R"({"description":"d","name":"read_text","inputSchema":{"type":"object"},"x":[1]})");
    auto named = namespace_tool("ocr", tool);
    ASSERT_TRUE(named);
    // Comparing the dumped text also pins the key order: the name is changed in its place and the
    // unknown field "x" is carried along.
    EXPECT_EQ(named->dump(), R"({"description":"d","name":"ocr__read_text","inputSchema":{"type":"object"},"x":[1]})");
    EXPECT_FALSE(namespace_tool("ocr", Json{{"name", 1}}));
    EXPECT_FALSE(namespace_tool("ocr", Json{{"description", "no name"}}));
}

// An entry needs a string name and a string url, and a bad entry is dropped without losing its
// neighbours. Values are taken as they are: blanks around a name, an empty url and a repeated name
// all survive. The last case differs, as nesting 100000 arrays deep rejects the whole text,
// including the well-formed entry in front.
TEST(ServicesFromJson, keeps_well_formed_entries_in_order) {
    struct Case {
        std::string text;
        std::vector<std::pair<std::string, std::string>> want;
    };
    const Case cases[] = {
        {"", {}},
        {"not json", {}},
        {"{}", {}},
        {R"([1,{"name":"a"}])", {}},
        {R"([{"name":"a","url":"u1"},{"url":"u2"},{"name":"a","url":"u3"}])", {{"a", "u1"}, {"a", "u3"}}},
        {R"([{"name":" x ","url":""},{"name":"y","url":7},"z"])", {{" x ", ""}}},
        {R"([{"name":"a","url":"u"},)" + std::string(100000, '[') + std::string(100000, ']') + "]", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& s : services_from_json(c.text)) got.emplace_back(s.name, s.url);
        EXPECT_EQ(got, c.want) << c.text;
    }
}

// The order of the configured services decides, not the longest match. With "a" before "a__b", the
// name "a__b__x" goes to "a" as "b__x"; with the two swapped it goes to "a__b" as "x". The tool
// part may be empty, but a single underscore is no separator.
TEST(Route, first_configured_prefix_wins) {
    struct Case {
        std::vector<std::string> services;
        std::string name;
        std::optional<std::pair<std::string, std::string>> want;
    };
    const Case cases[] = {
        {{"ocr", "research"}, "ocr__read_text", {{"ocr", "read_text"}}},
        {{"ocr", "research"}, "research__", {{"research", ""}}},
        {{"ocr", "research"}, "read_text", std::nullopt},
        {{"ocr", "research"}, "other__x", std::nullopt},
        {{"ocr", "research"}, "ocr_x", std::nullopt},
        {{"a", "a__b"}, "a__b__x", {{"a", "b__x"}}},
        {{"a__b", "a"}, "a__b__x", {{"a__b", "x"}}},
        {{}, "a__x", std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<Service> services;
        for (const auto& n : c.services) services.push_back({n, "https://" + n});
        auto r = route(services, c.name);
        if (!c.want) {
            EXPECT_FALSE(r) << c.name;
            continue;
        }
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->first.name, c.want->first) << c.name;
        EXPECT_EQ(r->first.url, "https://" + c.want->first) << c.name;
        EXPECT_EQ(r->second, c.want->second) << c.name;
    }
}

// Tools and time are judged separately once the document parses: an object under "tools" gives no
// tools but keeps the time 5, and a bad time is simply absent. The upper bound is that of 64 bits:
// 18446744073709551615 is read, one more is not. Text that does not parse, or nests too deep,
// loses both parts.
TEST(ReadCache, accepts_any_file_and_only_a_plain_integer_time) {
    TempDir dir;
    struct Case {
        const char* what;
        std::optional<std::string> text;
        std::size_t tools;
        std::optional<std::uint64_t> fetched_at;
    };
    const Case cases[] = {
        {"missing", std::nullopt, 0, std::nullopt},
        {"not JSON", "{\"tools\":[", 0, std::nullopt},
        {"not UTF-8", "{\"tools\":[{\"name\":\"a__\xff\"}],\"fetched_at\":1}", 0, std::nullopt},
        {"an array", "[]", 0, std::nullopt},
        {"good", R"({"tools":[{"name":"a__x"},{"name":"plain"}],"fetched_at":1700000000})", 2, 1700000000},
        {"tools not an array", R"({"tools":{},"fetched_at":5})", 0, 5},
        {"negative time", R"({"tools":[],"fetched_at":-5})", 0, std::nullopt},
        {"fraction", R"({"tools":[],"fetched_at":1.5})", 0, std::nullopt},
        {"exponent", R"({"tools":[],"fetched_at":1e3})", 0, std::nullopt},
        {"text", R"({"tools":[],"fetched_at":"5"})", 0, std::nullopt},
        {"too large", R"({"tools":[],"fetched_at":18446744073709551616})", 0, std::nullopt},
        {"largest", R"({"tools":[],"fetched_at":18446744073709551615})", 0, 18446744073709551615ull},
        {"nested too deep", R"({"tools":[{"name":"a__x","d":)" + std::string(100000, '[') + std::string(100000, ']') +
                                R"(}],"fetched_at":5})",
         0, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new file name per case keeps the "missing" case truly missing, since nothing is
        // written for it.
        std::string path = dir / ("cache" + std::to_string(n++));
        if (c.text) write_text(path, *c.text);
        auto e = read_cache(path);
        EXPECT_EQ(e.tools.size(), c.tools) << c.what;
        EXPECT_EQ(e.fetched_at, c.fetched_at) << c.what;
    }
    EXPECT_TRUE(read_cache("").tools.empty());
}

TEST(WriteCache, writes_compact_json_and_creates_the_folder) {
    TempDir dir;
    std::string path = dir / "a/b/dunvikai-tools.json";
    auto before = now_unix_secs();
    write_cache(path, {Json{{"name", "s__t"}, {"x", 1}}});
    auto text = read_file(path);
    ASSERT_TRUE(text.ok());
    auto doc = Json::parse(*text);
    // The time is read back out of the document and put into the expected text, because the moment
    // of writing is not known beforehand. The rest must match byte for byte, so added white space
    // or another key order would fail.
    EXPECT_EQ(*text, "{\"tools\":[{\"name\":\"s__t\",\"x\":1}],\"fetched_at\":" + std::to_string(doc["fetched_at"].get<std::uint64_t>()) + "}");
    EXPECT_GE(doc["fetched_at"].get<std::uint64_t>(), before);
    // The file must be alone in its folder, so no temporary file may remain after the write.
    EXPECT_EQ(folder_entries(dir / "a/b"), std::vector<std::string>{"dunvikai-tools.json"});
    write_cache("", {});  // no cache: nothing happens
}

// Six writers replace one file 40 times each while a reader parses it without pause. A read counts
// as torn if the file is absent, does not parse, or mixes tools of two writers.
TEST(WriteCache, concurrent_writers_in_one_process_never_publish_a_torn_file) {
    TempDir dir;
    std::string path = dir / "dunvikai-tools.json";
    // The file has to exist before the reader starts, since a failed read is counted as torn.
    write_cache(path, {});
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
        while (!done) {
            auto text = read_file(path);
            ++reads;
            if (!text.ok()) { ++torn; continue; }
            // With exceptions turned off, broken text comes back as a discarded value. An
            // exception thrown in this thread would end the whole test program.
            auto doc = Json::parse(*text, nullptr, false);
            // Each writer writes tools that all carry its own number.
            if (doc.is_discarded() || !doc["tools"].is_array()) { ++torn; continue; }
            std::set<int> writers;
            for (const auto& t : doc["tools"]) writers.insert(t["w"].get<int>());
            if (writers.size() > 1) ++torn;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 6; ++w) {
        writers.emplace_back([&, w] {
            std::vector<Json> tools;
            // The lists differ in length, from 200 tools for writer 0 to 450 for writer 5, so a
            // short document written over a longer one in place would leave a visible tail.
            for (int i = 0; i < 200 + 50 * w; ++i) tools.push_back(Json{{"name", "s__t" + std::to_string(i)}, {"w", w}});
            for (int k = 0; k < 40; ++k) write_cache(path, tools);
        });
    }
    for (auto& t : writers) t.join();
    // Set after the writers are joined, so the reader covers their whole run. The reader is joined
    // before its counters are judged.
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"dunvikai-tools.json"});
}

class ToolsList : public ::testing::Test {
protected:
    void SetUp() override { settle(); }
    void TearDown() override { settle(); }

    Server server(std::vector<Service> services) { return Server(std::move(services), key, cache); }
    Service svc(const std::string& name) { return {name, hosted.url(name)}; }
    std::size_t lists(const std::string& name) {
        std::size_t n = 0;
        for (const auto& p : hosted.posts(name)) n += p["body"].value("method", "") == "tools/list";
        return n;
    }
    // Waits until the cache file is stamped later than `after`.
    CacheEntry wait_for_rewrite(std::uint64_t after) {
        // Gives up after about 15 seconds with an empty entry and a recorded failure. The
        // comparison is strict and in whole seconds, so callers stamp the old file in the past; a
        // rewrite within the same second would go unnoticed.
        for (int i = 0; i < 300; ++i) {
            auto e = read_cache(cache);
            if (e.fetched_at && *e.fetched_at > after) return e;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "the cache was not rewritten";
        return {};
    }

    static constexpr const char* key = "sk-tools-list";
    TempDir dir;
    std::string cache = dir / "cache/dunvikai-tools.json";
    HostedServices hosted{key, {{"one", {"a", "b"}}, {"two", {"c"}, true}, {"empty", {"__none__"}}}};
};

TEST_F(ToolsList, a_fresh_cache_is_served_without_asking_anyone) {
    (void)create_dirs(dir / "cache");
    // The server's clock stands still: the boundary must not depend on a
    // second ticking between stamping the file and reading it.
    const std::uint64_t now = 1'800'000'000;
    // Both ends of the fresh range: an age of 0 and one of exactly 28800 seconds, which is eight
    // hours.
    for (std::uint64_t age : {0ull, 28800ull}) {
        auto stamp = now - age;
        write_text(cache, cache_text({"one__a", "two__c", "elsewhere__z", "plain"}, stamp));
        auto s = server({svc("one"), svc("two")});
        s.set_clock([now] { return now; });
        // Tools of a service that is not configured, and names without a service part, are left
        // out of the answer though they are in the file.
        EXPECT_EQ(names_of(s.tools_list()["tools"]), (std::vector<std::string>{"one__a", "two__c"})) << age;
        settle();
        EXPECT_EQ(lists("one") + lists("two"), 0u) << age;
        // An unchanged stamp shows that the file was not rewritten, even with the same tools.
        EXPECT_EQ(read_cache(cache).fetched_at, stamp) << age;
    }
}

TEST_F(ToolsList, a_stale_cache_is_served_at_once_and_merged_behind_the_answer) {
    (void)create_dirs(dir / "cache");
    // One second past the boundary, on a clock that stands still.
    const std::uint64_t now = now_unix_secs();
    auto stamp = now - 28801;
    write_text(cache, cache_text({"one__gone", "elsewhere__z", "plain", "two__c"}, stamp));
    // The delay keeps the refresh from finishing before the first answer is built, so "one__gone"
    // must come from the old file.
    hosted.set("one", {{"delayMs", 500}});
    auto s = server({svc("one")});
    s.set_clock([now] { return now; });
    EXPECT_EQ(names_of(s.tools_list()["tools"]), std::vector<std::string>{"one__gone"});
    auto e = wait_for_rewrite(stamp);
    // Only the refreshed service changes; tools of others are kept in place.
    EXPECT_EQ(names_of(Json(e.tools)), (std::vector<std::string>{"elsewhere__z", "plain", "two__c", "one__a", "one__b"}));
    settle();
    EXPECT_EQ(names_of(s.tools_list()["tools"]), (std::vector<std::string>{"one__a", "one__b"}));
}

TEST_F(ToolsList, a_service_missing_from_a_fresh_cache_is_fetched_in_the_background) {
    (void)create_dirs(dir / "cache");
    auto stamp = now_unix_secs() - 10;
    write_text(cache, cache_text({"one__a"}, stamp));
    auto s = server({svc("one"), svc("two")});
    EXPECT_EQ(names_of(s.tools_list()["tools"]), std::vector<std::string>{"one__a"});
    wait_for_rewrite(stamp);
    settle();
    // The file is 10 seconds old, so "one" is still fresh and must not be asked along with the
    // missing "two".
    EXPECT_EQ(lists("one"), 0u);
    EXPECT_EQ(names_of(s.tools_list()["tools"]), (std::vector<std::string>{"one__a", "two__c"}));
}

TEST_F(ToolsList, a_failed_service_keeps_its_earlier_tools) {
    (void)create_dirs(dir / "cache");
    // An age of 30000 seconds is past the limit of 28800, so both services are due for a refresh.
    auto stamp = now_unix_secs() - 30000;
    write_text(cache, cache_text({"one__old", "two__old"}, stamp));
    hosted.set("two", {{"failStatus", 500}});
    auto s = server({svc("one"), svc("two")});
    (void)s.tools_list();
    auto e = wait_for_rewrite(stamp);
    // "two__old" moves to the front because the replaced tools of "one" are appended after what is
    // kept.
    EXPECT_EQ(names_of(Json(e.tools)), (std::vector<std::string>{"two__old", "one__a", "one__b"}));
}

// With no file to serve, the first call must itself return the fetched tools. The answers are
// sorted before comparing, so the order in which services reply does not matter. If nothing could
// be fetched no file is written, so a failure is not stored as an empty but fresh cache.
TEST_F(ToolsList, nothing_cached_is_fetched_in_the_foreground) {
    struct Case {
        const char* what;
        std::vector<Service> services;
        std::vector<std::string> want;
        bool cache_written;
    };
    const Case cases[] = {
        {"both answer", {svc("one"), svc("two")}, {"one__a", "one__b", "two__c"}, true},
        {"listed twice, fetched twice", {svc("two"), svc("two")}, {"two__c", "two__c"}, true},
        {"every service failing", {{"dead", kd::test::unreachable_url()}, {"x", kd::test::unreachable_url()}}, {}, false},
        {"no services", {}, {}, false},
    };
    for (const auto& c : cases) {
        (void)::unlink(cache.c_str());
        auto s = server(c.services);
        auto listed = s.tools_list();
        EXPECT_EQ(sorted(names_of(listed["tools"])), c.want) << c.what;
        EXPECT_EQ(read_cache(cache).fetched_at.has_value(), c.cache_written) << c.what;
        if (c.cache_written) {
            EXPECT_EQ(sorted(names_of(Json(read_cache(cache).tools))), c.want) << c.what;
        }
    }
}

// A service without tools leaves no name in the file, so it looks the same as one that was not
// fetched yet. Each later call therefore starts a refresh for it: one foreground request plus
// three background ones make four. "one" is in the file after the first call and is asked once.
TEST_F(ToolsList, a_service_with_no_tools_is_asked_again_every_time) {
    hosted.set("empty", {{"tools", Json::array()}});
    auto s = server({svc("one"), svc("empty")});
    (void)s.tools_list();  // foreground: nothing cached
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(names_of(s.tools_list()["tools"]), (std::vector<std::string>{"one__a", "one__b"}));
        // Each refresh has to end before the next call, or the exact count below would depend on
        // timing.
        settle();
    }
    EXPECT_EQ(lists("empty"), 4u);
    EXPECT_EQ(lists("one"), 1u);
}

TEST_F(ToolsList, the_parallel_fetch_leaves_out_a_service_slower_than_its_wait) {
    hosted.set("two", {{"delayMs", 12000}});
    // Called without a Server or a cache, so the result is what the fetch itself gathered. The
    // late service costs its own tools but not those of "one".
    auto tools = fetch_all_tools({svc("one"), svc("two")}, key);
    EXPECT_EQ(names_of(Json(tools)), (std::vector<std::string>{"one__a", "one__b"}));
    // Let the thread left behind end before the process does.
    hosted.stop("two");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}
