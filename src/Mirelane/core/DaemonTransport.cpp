#include "Mirelane/core/DaemonTransport.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <utility>
#include <nlohmann/json.hpp>
#include <string_view>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unicode/utf8.h>
#include <unistd.h>
#include <vector>

#include "MirelaneSharedCore/UTF8.h"

namespace mirelane {

namespace {

constexpr std::size_t kReceiveBufferBytes = 65536;

// The pieces of `text` between occurrences of `separator`, empty ones
// dropped. After `maxPieces` pieces have been taken at separators, the rest
// (when not empty) is the last piece, whatever it holds.
std::vector<std::string_view> splitSkippingEmpty(std::string_view text, std::string_view separator,
                                                 std::size_t maxPieces) {
    std::vector<std::string_view> parts;
    while (parts.size() < maxPieces) {
        const auto at = text.find(separator);
        if (at == std::string_view::npos) break;
        if (at > 0) parts.push_back(text.substr(0, at));
        text.remove_prefix(at + separator.size());
    }
    if (!text.empty()) parts.push_back(text);
    return parts;
}

// A decimal integer with an optional sign, nothing else around it.
std::optional<std::int64_t> parseStatus(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The daemon's "error" text when the body is a JSON object of texts holding it.
std::string errorMessage(std::string_view body, std::int64_t status) {
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_object()) {
        bool allTexts = true;
        for (const auto& [key, value] : doc.items()) {
            if (!value.is_string()) allTexts = false;
        }
        if (allTexts) {
            if (const auto it = doc.find("error"); it != doc.end()) return it->get<std::string>();
        }
    }
    return "HTTP " + std::to_string(status);
}

// Reads the reply's status line; any failure to read it hands the body back.
std::expected<std::string, DaemonClientError> interpretReply(const std::string& reply, std::size_t headEnd) {
    std::string body = reply.substr(headEnd + 4);
    const std::string_view head(reply.data(), headEnd);
    if (!isValidUTF8(head)) return body;
    const auto lines = splitSkippingEmpty(head, "\r\n", std::string_view::npos);
    if (lines.empty()) return body;
    const auto parts = splitSkippingEmpty(lines.front(), " ", 2);
    if (parts.size() < 2) return body;
    const auto status = parseStatus(parts[1]);
    if (!status || *status < 400) return body;
    return std::unexpected(DaemonClientError::httpError(*status, errorMessage(body, *status)));
}

// The socket, closed exactly once on every path.
class Socket {
public:
    Socket(int fd, DaemonSocketRegistry* registry) : fd_(fd), registry_(registry) {
        if (registry_) registry_->add(fd_);
    }
    ~Socket() {
        if (registry_) {
            registry_->close(fd_);
        } else {
            ::close(fd_);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
    DaemonSocketRegistry* registry_;
};

}  // namespace

void DaemonSocketRegistry::add(int fd) {
    std::lock_guard lock(mutex_);
    sockets_.insert(fd);
    if (shutDown_) ::shutdown(fd, SHUT_RDWR);
}

void DaemonSocketRegistry::close(int fd) {
    std::lock_guard lock(mutex_);
    sockets_.erase(fd);
    ::close(fd);
}

void DaemonSocketRegistry::shutDownAll() {
    std::lock_guard lock(mutex_);
    shutDown_ = true;
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
}

std::string daemonRequestBytes(const DaemonExchange& exchange) {
    std::string text;
    // One allocation: a body (which may carry account passwords) is never
    // left behind in a buffer that growing let go.
    text.reserve(exchange.method.size() + exchange.path.size() + 128 +
                 (exchange.adminAuth ? exchange.adminAuth->size() : 0) + (exchange.body ? exchange.body->size() : 0));
    text += exchange.method + " " + exchange.path + " HTTP/1.1\r\n";
    text += "Host: mirelaned\r\n";
    text += "Connection: close\r\n";
    if (exchange.adminAuth) text += "X-Admin-Auth: " + *exchange.adminAuth + "\r\n";
    if (exchange.body) {
        text += "Content-Type: application/json\r\n";
        text += "Content-Length: " + std::to_string(exchange.body->size()) + "\r\n";
    }
    text += "\r\n";
    if (exchange.body) text += *exchange.body;
    return text;
}

namespace {

// The address holds the path and its terminating zero; a path that does not
// fit is refused rather than cut.
std::optional<std::pair<sockaddr_un, socklen_t>> daemonAddress(const std::filesystem::path& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& native = socketPath.native();
    if (native.size() + 1 > sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, native.c_str(), native.size() + 1);
    return std::pair{address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + native.size() + 1)};
}

void setTimeouts(int fd, std::int64_t seconds) {
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(seconds);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// The reply read until the daemon closes, then interpreted.
std::expected<std::string, DaemonClientError> receiveReply(int fd, const DaemonExchange& exchange,
                                                           std::chrono::steady_clock::time_point sentAt) {
    char buffer[16384];
    std::string reply;
    ssize_t lastRecv = 0;
    int lastErrno = 0;
    for (;;) {
        lastRecv = ::recv(fd, buffer, sizeof buffer, 0);
        if (lastRecv > 0) {
            reply.append(buffer, static_cast<std::size_t>(lastRecv));
            continue;
        }
        if (lastRecv < 0 && errno == EINTR) continue;
        lastErrno = lastRecv < 0 ? errno : 0;
        break;
    }
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sentAt).count();

    const auto headEnd = reply.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        return std::unexpected(DaemonClientError{DaemonClientError::InvalidResponse{
            exchange.path, static_cast<std::int64_t>(elapsedMs), static_cast<std::int64_t>(reply.size()),
            static_cast<std::int64_t>(lastRecv < 0 ? -1 : lastRecv), lastErrno, exchange.timeoutSeconds}});
    }
    return interpretReply(reply, headEnd);
}

// One send of the whole request; a daemon that has gone away gives EPIPE
// here, not a SIGPIPE that would end the app. The request's copy of the body
// and token is not kept.
bool sendRequest(int fd, const DaemonExchange& exchange, int flags) {
    std::string request = daemonRequestBytes(exchange);
    const ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL | flags);
    ::explicit_bzero(request.data(), request.size());
    return sent >= 0 && static_cast<std::size_t>(sent) == request.size();
}

}  // namespace

std::expected<std::string, DaemonClientError> sendDaemonRequest(const std::filesystem::path& socketPath,
                                                                const DaemonExchange& exchange,
                                                                DaemonSocketRegistry* registry) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(DaemonClientError{DaemonClientError::SocketFailed{errno}});
    Socket socket(fd, registry);
    setTimeouts(fd, exchange.timeoutSeconds);
    const auto address = daemonAddress(socketPath);
    if (!address) return std::unexpected(DaemonClientError{DaemonClientError::ConnectFailed{ENAMETOOLONG}});
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address->first), address->second) != 0) {
        return std::unexpected(DaemonClientError{DaemonClientError::ConnectFailed{errno}});
    }
    if (!sendRequest(fd, exchange, 0)) return std::unexpected(DaemonClientError{DaemonClientError::SendFailed{}});
    return receiveReply(fd, exchange, std::chrono::steady_clock::now());
}

DaemonConnection::DaemonConnection(int fd, DaemonSocketRegistry* registry)
    : fd_(fd), registry_(registry), sentAt_(std::chrono::steady_clock::now()) {
    if (registry_) registry_->add(fd_);
}

DaemonConnection::~DaemonConnection() {
    if (registry_) {
        registry_->close(fd_);
    } else {
        ::close(fd_);
    }
}

std::unique_ptr<DaemonConnection> startDaemonRequest(const std::filesystem::path& socketPath,
                                                     const DaemonExchange& exchange, DaemonSocketRegistry* registry) {
    const auto address = daemonAddress(socketPath);
    if (!address) return nullptr;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return nullptr;
    auto connection = std::make_unique<DaemonConnection>(fd, registry);
    // A Unix socket connects at once or not at all (EAGAIN: the backlog is full).
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address->first), address->second) != 0) return nullptr;
    if (!sendRequest(fd, exchange, MSG_DONTWAIT)) return nullptr;
    // The reply is read blocking, each receive within the time-out.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return nullptr;
    setTimeouts(fd, exchange.timeoutSeconds);
    return connection;
}

std::expected<std::string, DaemonClientError> finishDaemonRequest(DaemonConnection& connection,
                                                                  const DaemonExchange& exchange) {
    return receiveReply(connection.fd(), exchange, connection.sentAt());
}

}  // namespace mirelane
