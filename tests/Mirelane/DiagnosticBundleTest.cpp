// The plain-text diagnostic export: its body kinds and markers against files
// and a Unix-socket stand-in for the daemon on a temporary root, the system
// log tool as small scripts, and whole exports with the daemon stopped and
// stuck.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DaemonTestSupport.h"
#include "Mirelane/core/DiagnosticBundle.h"
#include "MirelanePlatform/base/Paths.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using testing::httpReply;

// The sections of an export: (title, body), in order, and the header before them.
struct ParsedExport {
    std::string header;
    std::vector<std::pair<std::string, std::string>> sections;
};

ParsedExport parse(const std::string& text, const std::vector<DiagnosticBundle::Section>& expected) {
    ParsedExport out;
    std::vector<std::size_t> starts;
    for (const auto& section : expected) {
        const std::string marker = "\n=== " + section.title + " ===\n";
        const auto at = text.find(marker, starts.empty() ? 0 : starts.back());
        EXPECT_NE(at, std::string::npos) << section.title;
        if (at == std::string::npos) return out;
        starts.push_back(at);
    }
    out.header = text.substr(0, starts.front());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto bodyStart = starts[i] + expected[i].title.size() + 10;
        const auto bodyEnd = i + 1 < expected.size() ? starts[i + 1] : text.size();
        out.sections.emplace_back(expected[i].title, text.substr(bodyStart, bodyEnd - bodyStart));
    }
    return out;
}

std::string lines(int from, int to, bool finalNewline) {
    std::string text;
    for (int i = from; i <= to; ++i) {
        text += "line " + std::to_string(i);
        if (i < to || finalNewline) text += '\n';
    }
    return text;
}

class DiagnosticBundleTest : public ::testing::Test, public testing::DaemonStubFixture {
protected:
    std::filesystem::path file(const std::string& name, const std::string& content) {
        const auto path = folder.path() / name;
        testing::overwriteFile(path, content);
        return path;
    }
    testing::TempDir folder;
};

TEST_F(DiagnosticBundleTest, TailKeepsTheLast500PiecesOfAFile) {
    struct Case {
        const char* name;
        std::string content;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // 700 lines ending in a newline: 499 lines, then the empty piece.
        {"700 lines", lines(1, 700, true), lines(202, 700, true) + "\n"},
        {"700 lines without a final newline", lines(1, 700, false), lines(201, 700, false) + "\n"},
        {"fewer than 500", lines(1, 3, true), lines(1, 3, true) + "\n"},
        {"exactly 500 pieces", lines(1, 499, true), lines(1, 499, true) + "\n"},
        {"501 pieces", lines(1, 500, true), lines(2, 500, true) + "\n"},
        {"empty", "", "\n"},
        {"empty lines count", std::string(600, '\n'), std::string(500, '\n')},
        {"UTF-8 text", "gr\xC3\xBC\xC3\x9F" "e\n", "gr\xC3\xBC\xC3\x9F" "e\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DiagnosticBundle::tail(file("log.txt", c.content)), c.expected);
    }
    // 700 lines: 500 pieces joined by newlines, the first of them line 202.
    const std::string tailed = DiagnosticBundle::tail(file("log.txt", lines(1, 700, true)));
    EXPECT_EQ(std::count(tailed.begin(), tailed.end(), '\n'), 500);
    EXPECT_TRUE(tailed.starts_with("line 202\n"));

    const auto missing = folder.path() / "not-yet.txt";
    EXPECT_EQ(DiagnosticBundle::tail(missing), "<missing or unreadable: " + missing.string() + ">\n");
    const auto binary = file("binary.txt", "ok\n\xFF\xFE\n");
    EXPECT_EQ(DiagnosticBundle::tail(binary), "<missing or unreadable: " + binary.string() + ">\n");
}

TEST_F(DiagnosticBundleTest, FileJSONIsPrettyWithSortedKeysElseTheTextElseAMarker) {
    struct Case {
        const char* name;
        std::string content;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"object", R"({"zeta":1,"alpha":{"b":[1,2],"a":"x"}})",
         "{\n  \"alpha\": {\n    \"a\": \"x\",\n    \"b\": [\n      1,\n      2\n    ]\n  },\n  \"zeta\": 1\n}\n"},
        {"array", R"([{"b":1,"a":2}])", "[\n  {\n    \"a\": 2,\n    \"b\": 1\n  }\n]\n"},
        {"not JSON", "version = 3\n", "version = 3\n\n"},
        {"a bare value is not a document", "\"just text\"", "\"just text\"\n"},
        {"neither JSON nor UTF-8", "\xC0\xAF{", "<non-utf8>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DiagnosticBundle::fileJSON(file("policy.json", c.content)), c.expected);
    }
    // A missing policy file: the marker with the full path.
    const auto missing = Paths::appSupport() / "es_policy.json";
    EXPECT_EQ(DiagnosticBundle::fileJSON(missing), "<missing or unreadable: " + missing.string() + ">\n");
}

TEST_F(DiagnosticBundleTest, RawGetSendsAMinimalRequestAndGivesTheBodyOrAMarker) {
    serve(httpReply("200 OK", R"({"b":1,"a":2})"));
    EXPECT_EQ(DiagnosticBundle::rawGet("/status"), R"({"b":1,"a":2})");
    EXPECT_EQ(onlyRequest(), "GET /status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");

    struct Case {
        const char* name;
        std::string reply;
        std::string raw;
        std::string json;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"JSON", httpReply("200 OK", R"({"b":1,"a":2})"), R"({"b":1,"a":2})", "{\n  \"a\": 2,\n  \"b\": 1\n}\n",
         "{\"b\":1,\"a\":2}\n"},
        {"an error object is JSON like any other", httpReply("500 Internal Server Error", R"({"error":"boom"})"),
         R"({"error":"boom"})", "{\n  \"error\": \"boom\"\n}\n", "{\"error\":\"boom\"}\n"},
        {"no blank line after the head: the whole reply", "HTTP/1.1 200 OK\r\nX: y", "HTTP/1.1 200 OK\r\nX: y",
         "HTTP/1.1 200 OK\r\nX: y\n", "HTTP/1.1 200 OK\r\nX: y\n"},
        {"not UTF-8", httpReply("200 OK", "\xFF\xFE"), "<non-utf8 response>", "<non-utf8 response>\n",
         "<non-utf8 response>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.reply);
        EXPECT_EQ(DiagnosticBundle::rawGet("/diag/state"), c.raw);
        EXPECT_EQ(DiagnosticBundle::daemonJSON("/diag/state"), c.json);
        EXPECT_EQ(DiagnosticBundle::daemonText("/diag/dns"), c.text);
    }

    stub.reset();
    EXPECT_EQ(DiagnosticBundle::rawGet("/status"), "<connect failed: errno=" + std::to_string(ENOENT) + ">");
    EXPECT_EQ(DiagnosticBundle::daemonJSON("/status"), "<connect failed: errno=" + std::to_string(ENOENT) + ">\n");
    // The platform's address holds 108 bytes with the final zero.
    EXPECT_EQ(DiagnosticBundle::rawGet("/status", "/tmp/" + std::string(102, 's')),
              "<connect failed: errno=" + std::to_string(ENOENT) + ">");
    EXPECT_EQ(DiagnosticBundle::rawGet("/status", "/tmp/" + std::string(103, 's')), "<socket path too long>");
}

TEST_F(DiagnosticBundleTest, UnifiedLogKeepsTheToolsOutputOrSaysWhy) {
    SystemLogQuery echo{{"/bin/sh", "-c", "echo window={last}; echo complaint >&2"}, std::nullopt};
    EXPECT_EQ(DiagnosticBundle::unifiedLog("90s", 8, echo), "window=90s\ncomplaint\n\n");

    SystemLogQuery binary{{"/bin/sh", "-c", "printf '\\377\\376'"}, std::nullopt};
    EXPECT_EQ(DiagnosticBundle::unifiedLog("90s", 8, binary), "<binary>\n");

    SystemLogQuery missing{{"/nonexistent/log", "show"}, std::nullopt};
    const std::string failed = DiagnosticBundle::unifiedLog("90s", 8, missing);
    EXPECT_TRUE(failed.starts_with("<log show failed to launch: ")) << failed;
    EXPECT_NE(failed.find("No such file or directory"), std::string::npos) << failed;
    EXPECT_TRUE(failed.ends_with(">\n")) << failed;

    // The journal's lines: only the product's messages stay.
    SystemLogQuery journal = SystemLogQuery::linuxJournal();
    journal.argv = {"/bin/sh", "-c",
                    "echo 'Dec 13 23:00:01 host mirelaned[42]: [local.mirelane.daemon:state] saved'; "
                    "echo 'Dec 13 23:00:02 host sshd[7]: quoting [local.mirelane.daemon:x] mid-message'; "
                    "echo 'Dec 13 23:00:03 host cron[9]: started'; "
                    "echo 'Dec 13 23:00:04 host Mirelane[50]: [local.mirelane.mac:ContentFilterManager] on'"};
    EXPECT_EQ(DiagnosticBundle::unifiedLog("90s", 8, journal),
              "Dec 13 23:00:01 host mirelaned[42]: [local.mirelane.daemon:state] saved\n"
              "Dec 13 23:00:04 host Mirelane[50]: [local.mirelane.mac:ContentFilterManager] on\n\n");
    EXPECT_EQ(SystemLogQuery::linuxJournal().command("90s"),
              (std::vector<std::string>{"journalctl", "--since=-90s", "--priority=info", "--no-pager"}));
    EXPECT_EQ(SystemLogQuery::macOS().command("90s"),
              (std::vector<std::string>{"/usr/bin/log", "show", "--predicate", "subsystem BEGINSWITH \"local.mirelane\"",
                                        "--info", "--last", "90s", "--style", "compact"}));
}

TEST_F(DiagnosticBundleTest, DiagnosticIDComesFromTheFirstStatusSectionOnly) {
    struct Case {
        const char* name;
        std::vector<std::string> sections;
        std::optional<std::string> id;
    };
    const std::vector<Case> cases = {
        {"pretty status", {"\n=== Daemon /status ===\n{\n  \"logIdPublic\": \"00aBcD9f\"\n}\n"}, "00aBcD9f"},
        {"compact, spaced colon", {"=== Daemon /status ===\n{\"logIdPublic\" :\t\"ff\"}"}, "ff"},
        {"empty identifier", {"=== Daemon /status ===\n{\"logIdPublic\": \"\"}"}, std::nullopt},
        {"not hexadecimal", {"=== Daemon /status ===\n{\"logIdPublic\": \"xyz\"}"}, std::nullopt},
        {"no status section", {"=== Daemon /diag/state ===\n{\"logIdPublic\": \"abc\"}"}, std::nullopt},
        {"only the first status section",
         {"=== Daemon /status ===\n<connect failed: errno=2>", "=== Daemon /status ===\n{\"logIdPublic\": \"abc\"}"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DiagnosticBundle::diagnosticID(c.sections), c.id);
    }
}

TEST_F(DiagnosticBundleTest, WithTheDaemonStoppedEverySectionIsStillThereInOrder) {
    testing::overwriteFile(Paths::appSupport() / "policy.json", R"({"rules":[],"version":2})");
    DiagnosticBundle::Options options;
    options.logQuery = SystemLogQuery{{"/bin/sh", "-c", "echo quiet"}, std::nullopt};
    const auto expected = DiagnosticBundle::sections(options);
    ASSERT_EQ(expected.size(), 15u);
    const std::string text = DiagnosticBundle::build(options);
    const ParsedExport parsed = parse(text, expected);
    ASSERT_EQ(parsed.sections.size(), 15u);

    const std::regex header(
        "# Mirelane diagnostic export\n"
        "# Generated: \\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z\n"
        "# Host: [^\n]+\n"
        "# OS: [^\n]+\n");
    EXPECT_TRUE(std::regex_match(parsed.header, header)) << parsed.header;
    EXPECT_EQ(text.find("# Diagnostic ID: "), std::string::npos);

    const std::string refused = "<connect failed: errno=" + std::to_string(ENOENT) + ">\n";
    for (std::size_t index : {0, 3, 4, 5, 6, 7, 8, 9}) EXPECT_EQ(parsed.sections[index].second, refused) << index;
    EXPECT_EQ(parsed.sections[1].second, "{\n  \"rules\": [],\n  \"version\": 2\n}\n");
    const auto esPolicy = Paths::appSupport() / "es_policy.json";
    EXPECT_EQ(parsed.sections[2].second, "<missing or unreadable: " + esPolicy.string() + ">\n");
    const auto home = Paths::homeOf(::getuid()).string();
    EXPECT_EQ(parsed.sections[12].first, "App MLLog (" + home + "/Library/Logs/Mirelane/mirelane-debug.txt, last 500 lines)");
    EXPECT_EQ(parsed.sections[13].first,
              "App AppLog (" + home + "/Library/Application Support/Mirelane/mirelane-app.log, last 500 lines)");
    EXPECT_EQ(parsed.sections[14].second, "quiet\n\n");
}

TEST_F(DiagnosticBundleTest, AStuckDaemonAndAHangingLogToolEndTheExportInAboutTenSeconds) {
    testing::UnixHttpListener::Options hold;
    hold.hold = true;
    serve(hold);
    DiagnosticBundle::Options options;
    // A log tool that prints 1 MiB and then sleeps.
    options.logQuery = SystemLogQuery{
        {"/bin/sh", "-c", "head -c 1048576 /dev/zero | tr '\\000' 'a'; exec sleep 60"}, std::nullopt};
    const auto started = std::chrono::steady_clock::now();
    const std::string text = DiagnosticBundle::build(options);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 9500ms);
    EXPECT_LT(took, 15s);

    const ParsedExport parsed = parse(text, DiagnosticBundle::sections(options));
    ASSERT_EQ(parsed.sections.size(), 15u);
    for (std::size_t index : {0, 3, 4, 5, 6, 7, 8, 9}) {
        EXPECT_EQ(parsed.sections[index].second, "<timeout after 10s>\n") << index;
    }
    // The whole megabyte, then the marker (compared without printing a megabyte).
    const std::string logBody = parsed.sections[14].second;
    EXPECT_EQ(logBody.size(), (1u << 20) + 43u);
    EXPECT_TRUE(logBody == std::string(1u << 20, 'a') + "\n<truncated: log show exceeded 8s timeout>\n")
        << logBody.substr(logBody.size() > 80 ? logBody.size() - 80 : 0);
    EXPECT_EQ(text.find("# Diagnostic ID: "), std::string::npos);
}

}  // namespace
}  // namespace mirelane
