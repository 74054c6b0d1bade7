#include "Mirelane/core/DiagnosticBundle.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>
#include <unicode/utf8.h>

#include "Mirelane/core/MainExecutor.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"

namespace mirelane {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kReceiveChunk = 65536;
// The system log of 90 s is small; this only keeps a runaway tool from
// filling memory.
constexpr std::size_t kMaxLogBytes = 64u << 20;

bool isValidUTF8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
        // Plain ASCII runs are most of every log: eight bytes at a time.
        if (i + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, s + i, sizeof word);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t remaining = size - i;
        const auto length = static_cast<std::int32_t>(remaining < 8 ? remaining : 8);
        std::int32_t at = 0;
        UChar32 c;
        U8_NEXT(s + i, at, length, c);
        if (c < 0) return false;
        i += static_cast<std::size_t>(at);
    }
    return true;
}

std::string missingMarker(const std::filesystem::path& file) {
    return "<missing or unreadable: " + file.string() + ">\n";
}

// A JSON object or array re-serialised with two-space indents and sorted keys.
std::optional<std::string> prettyJSON(std::string_view text) {
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array())) return std::nullopt;
    // nlohmann's objects keep their keys sorted.
    return parsed.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::filesystem::path socketOrDefault(const std::filesystem::path& socketPath) {
    return socketPath.empty() ? Paths::daemonSocket() : socketPath;
}

struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string DiagnosticBundle::rawGet(const std::string& path, const std::filesystem::path& socketPathIn) {
    const std::filesystem::path socketPath = socketOrDefault(socketPathIn);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

    Socket socket;
    socket.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket.fd < 0) return "<socket() failed>";

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string pathBytes = socketPath.string();
    if (pathBytes.size() + 1 > sizeof(address.sun_path)) return "<socket path too long>";
    std::memcpy(address.sun_path, pathBytes.data(), pathBytes.size());
    const auto addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + pathBytes.size() + 1);

    // A daemon that accepts and never answers must not hold the export.
    const auto seconds = static_cast<time_t>(kDaemonTimeout.count());
    const timeval timeout{seconds, 0};
    ::setsockopt(socket.fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), addressLength) != 0) {
        return "<connect failed: errno=" + std::to_string(errno) + ">";
    }

    bool timedOut = false;
    std::string_view unsent = request;
    while (!unsent.empty()) {
        const ssize_t n = ::send(socket.fd, unsent.data(), unsent.size(), MSG_NOSIGNAL);
        if (n > 0) {
            unsent.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        timedOut = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        break;  // whatever the daemon answers to the part it got is still read
    }

    std::string received;
    const auto deadline = SteadyClock::now() + kDaemonTimeout;
    std::string buffer(kReceiveChunk, '\0');
    while (!timedOut) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd readable{socket.fd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            timedOut = true;
            break;
        }
        const ssize_t n = ::recv(socket.fd, buffer.data(), buffer.size(), 0);
        if (n > 0) {
            received.append(buffer.data(), static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timedOut = true;
        break;
    }

    if (!isValidUTF8(received)) return "<non-utf8 response>";
    std::string body = received;
    if (const auto end = received.find("\r\n\r\n"); end != std::string::npos) body = received.substr(end + 4);
    if (timedOut) {
        if (!body.empty() && body.back() != '\n') body += '\n';
        body += "<timeout after " + std::to_string(kDaemonTimeout.count()) + "s>";
    }
    return body;
}

std::string DiagnosticBundle::daemonJSON(const std::string& path, const std::filesystem::path& socketPath) {
    const std::string raw = rawGet(path, socketPath);
    if (auto pretty = prettyJSON(raw)) return *pretty + "\n";
    return raw + "\n";
}

std::string DiagnosticBundle::daemonText(const std::string& path, const std::filesystem::path& socketPath) {
    return rawGet(path, socketPath) + "\n";
}

std::string DiagnosticBundle::fileJSON(const std::filesystem::path& file) {
    const auto content = files::readFile(file);
    if (!content) return missingMarker(file);
    if (auto pretty = prettyJSON(*content)) return *pretty + "\n";
    if (!isValidUTF8(*content)) return "<non-utf8>\n";
    return *content + "\n";
}

std::string DiagnosticBundle::tail(const std::filesystem::path& file) {
    const auto content = files::readFile(file);
    if (!content || !isValidUTF8(*content)) return missingMarker(file);
    // The last N pieces between newlines are what follows the N-th newline
    // from the end (all of it when there are fewer).
    const std::string_view text = *content;
    std::size_t start = 0;
    std::size_t newlines = 0;
    for (std::size_t at = text.size(); at > 0; --at) {
        if (text[at - 1] == '\n' && ++newlines == kTailPieces) {
            start = at;
            break;
        }
    }
    std::string out(text.substr(start));
    out += '\n';
    return out;
}

std::string DiagnosticBundle::unifiedLog(std::string_view last, int capSeconds, const SystemLogQuery& query) {
    ProcessRequest request;
    request.argv = query.command(last);
    request.timeout = std::chrono::seconds(capSeconds);
    request.standardErrorToOutput = true;
    request.maxOutputBytes = kMaxLogBytes;
    const auto result = ProcessRunner::shared().run(request);
    if (!result) return "<log show failed to launch: " + result.error().message() + ">\n";
    std::string output = result->standardOutput;
    if (!isValidUTF8(output)) {
        output = "<binary>";
    } else {
        output = query.filter(output);
    }
    if (result->timedOut) {
        return output + "\n<truncated: log show exceeded " + std::to_string(capSeconds) + "s timeout>\n";
    }
    return output + "\n";
}

std::optional<std::string> DiagnosticBundle::diagnosticID(const std::vector<std::string>& sectionTexts) {
    for (const auto& text : sectionTexts) {
        if (text.find("Daemon /status") == std::string::npos) continue;
        static const std::regex pattern(R"re("logIdPublic"\s*:\s*"([0-9a-fA-F]+)")re");
        std::smatch match;
        if (!std::regex_search(text, match, pattern)) return std::nullopt;
        return match[1].str();
    }
    return std::nullopt;
}

std::string DiagnosticBundle::header() {
    std::string out = "# Mirelane diagnostic export\n";
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    out += "# Generated: " + std::string(stamp) + "\n";
    char host[256] = {};
    const bool named = ::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0';
    out += "# Host: " + (named ? std::string(host) : std::string("?")) + "\n";
    utsname system{};
    if (::uname(&system) == 0) {
        out += "# OS: " + std::string(system.sysname) + " " + system.release + " " + system.version + "\n";
    } else {
        out += "# OS: ?\n";
    }
    return out;
}

std::vector<DiagnosticBundle::Section> DiagnosticBundle::sections(const Options& options) {
    const std::filesystem::path socket = socketOrDefault(options.socketPath);
    const std::filesystem::path home = options.home.empty() ? Paths::homeOf(::getuid()) : options.home;
    const SystemLogQuery query = options.logQuery ? *options.logQuery : SystemLogQuery::native();
    const std::filesystem::path support = Paths::appSupport();
    // The app's logs where this user's app writes them (a home given for a
    // test has them in its Library).
    const std::string appLog = options.home.empty()
                                   ? (Paths::userLogs(::getuid()) / "mirelane-debug.txt").string()
                                   : home.string() + "/Library/Logs/Mirelane/mirelane-debug.txt";
    const std::string appSupportLog = options.home.empty()
                                          ? Paths::appLog(::getuid()).string()
                                          : home.string() + "/Library/Application Support/Mirelane/mirelane-app.log";

    auto daemonJSONOf = [socket](std::string route) {
        return [socket, route] { return daemonJSON(route, socket); };
    };
    auto daemonTextOf = [socket](std::string route) {
        return [socket, route] { return daemonText(route, socket); };
    };
    auto fileJSONOf = [](std::filesystem::path file) { return [file] { return fileJSON(file); }; };
    auto tailOf = [](std::filesystem::path file) { return [file] { return tail(file); }; };

    return {
        {"Daemon /status", daemonJSONOf("/status")},
        {"/Library/Application Support/Mirelane/policy.json", fileJSONOf(support / "policy.json")},
        {"/Library/Application Support/Mirelane/es_policy.json", fileJSONOf(support / "es_policy.json")},
        {"Daemon /diag/state (sanitized)", daemonJSONOf("/diag/state")},
        {"Daemon /diag/events (last 200 block events)", daemonJSONOf("/diag/events")},
        {"Daemon /diag/filter (Siftwall live state snapshot)", daemonJSONOf("/diag/filter")},
        {"Daemon /diag/es (Execwarden live state snapshot)", daemonJSONOf("/diag/es")},
        {"Daemon /diag/visits (last 200 browser visits)", daemonJSONOf("/diag/visits")},
        {"Daemon /diag/dns (resolver + reachability probes)", daemonTextOf("/diag/dns")},
        {"Daemon /diag/tunnels (route + utun owners + sysex/launchd suspects)", daemonTextOf("/diag/tunnels")},
        {"Daemon stdout/stderr log (last 500 lines)", tailOf(Paths::daemonLog())},
        {"Daemon MLLog (/Library/Logs/Mirelane/mirelane-daemon.txt, last 500 lines)",
         tailOf(Paths::systemLogs() / "mirelane-daemon.txt")},
        {"App MLLog (" + appLog + ", last 500 lines)", tailOf(appLog)},
        {"App AppLog (" + appSupportLog + ", last 500 lines)", tailOf(appSupportLog)},
        {"Unified log: local.mirelane.* (last 90s, info+; capped at 8s)",
         [query] { return unifiedLog("90s", kLogCapSeconds, query); }},
    };
}

std::string DiagnosticBundle::build(const Options& options) {
    const std::vector<Section> all = sections(options);
    std::vector<std::string> texts(all.size());
    std::mutex textsMutex;
    {
        // One thread per section: most of them wait on the daemon or the log
        // tool, and the export lasts as long as its slowest section only when
        // none waits for another.
        std::vector<std::jthread> workers;
        workers.reserve(all.size());
        for (std::size_t index = 0; index < all.size(); ++index) {
            workers.emplace_back([&, index] {
                std::string text = "\n=== " + all[index].title + " ===\n" + all[index].body();
                std::lock_guard lock(textsMutex);
                texts[index] = std::move(text);
            });
        }
    }
    std::string out = header();
    if (const auto id = diagnosticID(texts); id && !id->empty()) out += "# Diagnostic ID: " + *id + "\n";
    for (const auto& text : texts) out += text;
    return out;
}

void DiagnosticBundle::generate(std::shared_ptr<MainExecutor> executor, std::function<void(std::string)> done,
                                Options options) {
    std::thread([executor = std::move(executor), done = std::move(done), options = std::move(options)]() mutable {
        std::string text = build(options);
        executor->post([done = std::move(done), text = std::move(text)]() mutable { done(std::move(text)); });
    }).detach();
}

}  // namespace mirelane
