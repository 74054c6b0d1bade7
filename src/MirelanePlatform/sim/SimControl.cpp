#include "MirelanePlatform/sim/SimControl.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"

namespace mirelane::simcontrol {

namespace {
// A script is a few lines written by hand; anything larger is refused.
constexpr std::uint64_t kMaxScriptBytes = 1u << 20;

std::string utcNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
    return text;
}
}  // namespace

std::filesystem::path folder() { return Paths::dbDir() / "sim"; }

std::filesystem::path scriptPath(std::string_view facility) { return folder() / (std::string(facility) + ".json"); }

std::filesystem::path logPath(std::string_view facility) { return folder() / (std::string(facility) + ".log"); }

std::optional<std::string> readScript(std::string_view facility) {
    auto text = files::readFile(scriptPath(facility), kMaxScriptBytes);
    if (text) return std::move(*text);
    if (text.error().code != ENOENT)
        appendLog(facility, "script " + scriptPath(facility).string() + " unreadable: " + text.error().message());
    return std::nullopt;
}

void appendLog(std::string_view facility, std::string_view line) {
    const auto dir = folder();
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        if (!Paths::isSandboxed()) return;
        if (!files::makeDirectories(dir, 0755)) return;
    }
    std::string record = utcNow();
    record += ' ';
    record.append(line);
    record += '\n';
    files::UniqueFd fd(::open(logPath(facility).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return;
    (void)files::writeAll(fd.get(), record);
}

}  // namespace mirelane::simcontrol
