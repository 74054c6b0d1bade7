#pragma once

// Builders for the open-tabs tests: session-file byte streams, the browsers'
// databases as small SQLite files, and users of a sandbox root.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "MirelanePlatform/base/Paths.h"

namespace mirelane::execwarden::testing {

// A session file, command by command, in the browser's own layout.
class SNSSBuilder {
public:
    SNSSBuilder() : bytes_("SNSS\x03\0\0\0", 8) {}

    static void putU32(std::string& out, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    static void pad(std::string& out) {
        while (out.size() % 4) out.push_back('\0');
    }
    // A pickle: the body's length, then the body.
    static std::string pickle(const std::string& body) {
        std::string out;
        putU32(out, static_cast<std::uint32_t>(body.size()));
        return out + body;
    }
    static std::string string8(const std::string& s) {
        std::string out;
        putU32(out, static_cast<std::uint32_t>(s.size()));
        out += s;
        pad(out);
        return out;
    }
    static std::string string16(const std::u16string& s) {
        std::string out;
        putU32(out, static_cast<std::uint32_t>(s.size()));
        for (char16_t c : s) {
            out.push_back(static_cast<char>(c & 0xFF));
            out.push_back(static_cast<char>(c >> 8));
        }
        pad(out);
        return out;
    }

    // Any command: size (id and payload), id, payload.
    SNSSBuilder& command(std::uint8_t id, const std::string& payload) {
        EXPECT_LT(payload.size(), 65535u) << "a command holds at most 65534 bytes of payload";
        const auto size = static_cast<std::uint16_t>(payload.size() + 1);
        bytes_.push_back(static_cast<char>(size & 0xFF));
        bytes_.push_back(static_cast<char>(size >> 8));
        bytes_.push_back(static_cast<char>(id));
        bytes_ += payload;
        return *this;
    }
    SNSSBuilder& window(std::int32_t window, std::int32_t tab) {
        std::string p;
        putU32(p, static_cast<std::uint32_t>(window));
        putU32(p, static_cast<std::uint32_t>(tab));
        return command(0, p);
    }
    SNSSBuilder& navigation(std::int32_t tab, std::int32_t index, const std::string& url,
                            const std::u16string& title = u"") {
        std::string body;
        putU32(body, static_cast<std::uint32_t>(tab));
        putU32(body, static_cast<std::uint32_t>(index));
        body += string8(url) + string16(title);
        // What the browser writes after the title (page state, transition...).
        putU32(body, 8);
        body += std::string(8, 'x');
        return command(6, pickle(body));
    }
    SNSSBuilder& selected(std::int32_t tab, std::int32_t index) {
        std::string p;
        putU32(p, static_cast<std::uint32_t>(tab));
        putU32(p, static_cast<std::uint32_t>(index));
        return command(7, p);
    }
    SNSSBuilder& closed(std::int32_t tab) {
        std::string p;
        putU32(p, static_cast<std::uint32_t>(tab));
        putU32(p, 0);
        p += std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);  // the close time
        return command(16, p);
    }
    SNSSBuilder& raw(const std::string& bytes) {
        bytes_ += bytes;
        return *this;
    }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

inline void writeBytes(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A SQLite file made from statements.
inline void makeDatabase(const std::filesystem::path& p, const std::string& sql) {
    std::filesystem::create_directories(p.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

inline std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "''";
        else out.push_back(c);
    }
    return out + "'";
}

// A Chromium History database with (url, title, last visit in the browser's
// microseconds since 1601) rows.
struct HistoryRow {
    std::string url;
    std::string title;
    std::int64_t lastVisit;
};
inline void makeChromiumHistory(const std::filesystem::path& p, const std::vector<HistoryRow>& rows) {
    std::string sql =
        "CREATE TABLE urls(id INTEGER PRIMARY KEY, url LONGVARCHAR, title LONGVARCHAR, visit_count INTEGER DEFAULT 0,"
        " last_visit_time INTEGER NOT NULL);";
    for (const auto& r : rows)
        sql += "INSERT INTO urls(url, title, last_visit_time) VALUES(" + quoted(r.url) + "," + quoted(r.title) + "," +
               std::to_string(r.lastVisit) + ");";
    makeDatabase(p, sql);
}

// Microseconds since 1601 of a point given in seconds since 1970.
inline std::int64_t chromiumMicros(std::int64_t unixSeconds) {
    return (unixSeconds + 11644473600LL) * 1000000LL;
}

// A user of the sandbox root: a line in <root>/etc/passwd and, unless told
// otherwise, a home folder /Users/<name>.
inline std::filesystem::path addUser(const std::string& name, unsigned uid, bool withHome = true) {
    const auto passwd = Paths::under("/etc/passwd");
    std::filesystem::create_directories(passwd.parent_path());
    std::ofstream(passwd, std::ios::app) << name << ":*:" << uid << ":20:" << name << ":/Users/" << name
                                         << ":/bin/zsh\n";
    const auto home = Paths::under("/Users") / name;
    if (withHome) std::filesystem::create_directories(home);
    return home;
}

// The unprivileged user whose files the root readers meet in the hostile tests.
inline constexpr uid_t kNobody = 65534;

// Runs `make` in a forked child as user 65534 (umask 022): what it writes is
// that user's own, as a child's files are. True when it ran to its end.
inline bool asNobody(const std::function<void()>& make) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(120);
        ::umask(022);
        make();
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A home of user 65534 in the sandbox root, reachable by that user: the
// folders on the way are opened to others (the root's own are 0700).
inline std::filesystem::path addNobodyUser(const std::string& name) {
    const auto home = addUser(name, kNobody);
    for (auto p = home.parent_path(); p != p.root_path(); p = p.parent_path()) {
        std::filesystem::permissions(p, std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
                                     std::filesystem::perm_options::add);
        if (std::filesystem::equivalent(p, Paths::under("/"))) break;
    }
    std::filesystem::permissions(home, std::filesystem::perms(0755));
    if (::chown(home.c_str(), kNobody, kNobody) != 0) ADD_FAILURE() << "chown " << home;
    return home;
}

}  // namespace mirelane::execwarden::testing
