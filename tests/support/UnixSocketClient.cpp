#include "support/UnixSocketClient.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace mirelane::testing {

UnixSocketClient::UnixSocketClient(const std::filesystem::path& socketPath) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string p = socketPath.string();
    if (p.size() >= sizeof address.sun_path) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    std::memcpy(address.sun_path, p.c_str(), p.size() + 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

UnixSocketClient::~UnixSocketClient() {
    if (fd_ >= 0) ::close(fd_);
}

void UnixSocketClient::send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void UnixSocketClient::finishSending() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

std::string UnixSocketClient::readAvailable(std::chrono::milliseconds wait) {
    std::string out;
    if (fd_ < 0 || closedByPeer_) return out;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (ready <= 0) return out;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
        out.append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        closedByPeer_ = true;
    }
    return out;
}

std::string UnixSocketClient::readUntilClosed(std::chrono::milliseconds wait) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (fd_ >= 0 && !closedByPeer_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        out += readAvailable(left);
    }
    return out;
}

HTTPReply parseHTTPReply(std::string_view raw) {
    HTTPReply reply;
    const auto headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return reply;
    reply.head = std::string(raw.substr(0, headEnd));
    reply.body = std::string(raw.substr(headEnd + 4));
    if (reply.head.rfind("HTTP/1.1 ", 0) == 0 && reply.head.size() >= 12) {
        reply.status = std::stoi(reply.head.substr(9, 3));
    }
    const auto cl = reply.head.find("\r\nContent-Length: ");
    if (cl != std::string::npos) {
        const auto length = std::stoul(reply.head.substr(cl + 18));
        reply.complete = reply.body.size() == length;
    }
    return reply;
}

HTTPReply exchangeHTTP(const std::filesystem::path& socketPath, std::string_view rawRequest) {
    UnixSocketClient client(socketPath);
    client.send(rawRequest);
    return parseHTTPReply(client.readUntilClosed());
}

HTTPReply requestHTTP(const std::filesystem::path& socketPath, std::string_view method, std::string_view target,
                      std::optional<std::string_view> body, std::optional<std::string_view> adminAuth) {
    std::string raw;
    raw.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: localhost\r\n");
    if (adminAuth) raw.append("X-Admin-Auth: ").append(*adminAuth).append("\r\n");
    if (body) raw.append("Content-Type: application/json\r\nContent-Length: ").append(std::to_string(body->size())).append("\r\n");
    raw.append("\r\n");
    if (body) raw.append(*body);
    return exchangeHTTP(socketPath, raw);
}

}  // namespace mirelane::testing
