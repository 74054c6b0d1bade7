#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "MirelanePlatform/linux/X11ActiveWindow.h"
#include "MirelanePlatform/linux/X11Authority.h"
#include "support/TempRoot.h"
#include "support/XvfbProcess.h"

using namespace mirelane;

namespace {

std::string counted(const std::string& bytes) {
    return std::string{static_cast<char>(bytes.size() >> 8), static_cast<char>(bytes.size() & 0xff)} + bytes;
}

// One entry of an X authority file, as xauth writes it.
std::string entry(const std::string& number, const std::string& name, const std::string& data,
                  unsigned family = 256) {
    return std::string{static_cast<char>(family >> 8), static_cast<char>(family & 0xff)} + counted("host") +
           counted(number) + counted(name) + counted(data);
}

void write(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

TEST(X11Authority, DisplayNumbers) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {":0", "0"}, {":12.1", "12"}, {"unix:3", "3"}, {"localhost:10.0", "10"},
        {"", std::nullopt}, {":", std::nullopt}, {":x", std::nullopt}, {"wayland-0", std::nullopt},
    };
    for (const auto& [display, number] : cases) EXPECT_EQ(x11DisplayNumber(display), number) << display;
}

// The magic cookies for the display and for every display, in order; other
// displays, other schemes and a torn tail are left out.
TEST(X11Authority, CookiesForADisplay) {
    const std::string file = entry("0", "MIT-MAGIC-COOKIE-1", "zero") + entry("7", "XDM-AUTHORIZATION-1", "xdm") +
                             entry("7", "MIT-MAGIC-COOKIE-1", "seven") +
                             entry("", "MIT-MAGIC-COOKIE-1", "any", 65535) + entry("7", "MIT-MAGIC-COOKIE-1", "");
    const auto cookies = x11CookiesFor(file + entry("7", "MIT-MAGIC-COOKIE-1", "torn").substr(0, 12), "7");
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_EQ(cookies[0].data, "seven");
    EXPECT_EQ(cookies[1].data, "any");
    EXPECT_EQ(cookies[0].name, "MIT-MAGIC-COOKIE-1");
    EXPECT_TRUE(x11CookiesFor("", "7").empty());
}

// The display's X server names its cookie file with "-auth": found for the
// session's display only.
TEST(X11Authority, TheDisplaysServerNamesItsCookieFile) {
    mirelane::testing::TempDir dir;
    const auto proc = dir.path() / "proc";
    auto args = [](std::initializer_list<std::string> words) {
        std::string out;
        for (const auto& w : words) out += w + '\0';
        return out;
    };
    // GDM's Xorg picks its display and names none.
    write(proc / "100/cmdline", args({"/usr/lib/xorg/Xorg", "vt2", "-displayfd", "3", "-auth", "/run/gdm/cookie"}));
    write(proc / "101/cmdline", args({"/usr/lib/xorg/Xorg", ":8", "-auth", "/run/other"}));
    write(proc / "102/cmdline", args({"sleep", "-auth", "/run/x"}));
    write(proc / "103/cmdline", args({"/usr/lib/xorg/Xorg", ":7", "-auth", "/var/run/lightdm/root/:7"}));
    write(proc / "104/cmdline", args({"Xvfb", ":7", "-auth", "relative"}));
    write(proc / "self/cmdline", args({"Xvfb", ":7", "-auth", "/run/self"}));
    const uid_t me = ::getuid();
    const auto files = x11AuthorityFiles(":7", me, "", proc);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].path, "/var/run/lightdm/root/:7") << "the server that names the display first";
    EXPECT_EQ(files[1].path, "/run/gdm/cookie");
    EXPECT_EQ(files[0].owners, (std::vector<uid_t>{me})) << "the server's own user";
    EXPECT_TRUE(x11AuthorityFiles("wayland-0", me, "", proc).empty());
}

// Root reads a cookie file only when it is a regular file of an owner it
// expects: a process names its own XAUTHORITY, and root must not read
// another file through it.
TEST(X11Authority, CookieFilesAreReadOnlyFromTheirOwners) {
    mirelane::testing::TempDir dir;
    const auto cookie = dir.path() / "cookie";
    write(cookie, entry("7", "MIT-MAGIC-COOKIE-1", "seven"));
    const uid_t me = ::getuid();
    EXPECT_EQ(readX11Cookies({cookie, {me}}, ":7").size(), 1u);
    EXPECT_TRUE(readX11Cookies({cookie, {me + 1}}, ":7").empty()) << "another owner";
    std::filesystem::create_symlink(cookie, dir.path() / "link");
    EXPECT_TRUE(readX11Cookies({dir.path() / "link", {me}}, ":7").empty()) << "a link";
    EXPECT_TRUE(readX11Cookies({dir.path(), {me}}, ":7").empty()) << "a folder";
    write(dir.path() / "large", entry("7", "MIT-MAGIC-COOKIE-1", "seven") + std::string(70 * 1024, '\0'));
    EXPECT_TRUE(readX11Cookies({dir.path() / "large", {me}}, ":7").empty()) << "too large for an authority file";
    EXPECT_TRUE(readX11Cookies({dir.path() / "missing", {me}}, ":7").empty());
}

// A server started with a cookie lets in the client that brings it, and
// only that one.
TEST(X11Authority, TheCookieOpensTheDisplay) {
    if (!mirelane::testing::haveXvfb()) GTEST_SKIP() << "Xvfb is not installed";
    mirelane::testing::TempDir dir;
    const auto file = dir.path() / "cookie";
    write(file, entry("", "MIT-MAGIC-COOKIE-1", "0123456789abcdef", 65535));
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    mirelane::testing::Xvfb server("320x200x24", {"-auth", file.string()});
    if (server.display().empty()) GTEST_SKIP() << "Xvfb could not be started here";
    const auto cookies = readX11Cookies({file, {::getuid()}}, server.display());
    ASSERT_EQ(cookies.size(), 1u);
    bool reached = false;
    (void)x11ActiveWindow(server.display().c_str(), &cookies[0], &reached);
    EXPECT_TRUE(reached);
    const X11Cookie wrong{"MIT-MAGIC-COOKIE-1", "fedcba9876543210"};
    (void)x11ActiveWindow(server.display().c_str(), &wrong, &reached);
    EXPECT_FALSE(reached);
    // The server's own command line names the file.
    const auto files = x11AuthorityFiles(server.display(), ::getuid(), "");
    EXPECT_NE(std::find(files.begin(), files.end(), X11AuthorityFile{file, {::getuid()}}), files.end());
}
