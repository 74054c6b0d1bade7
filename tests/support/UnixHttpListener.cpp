#include "support/UnixHttpListener.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace mirelane::testing {

namespace {

struct Connection {
    int fd = -1;
    std::string received;
    bool recorded = false;
    bool answered = false;
};

// Whether `raw` holds a whole request: the head and Content-Length bytes.
bool requestComplete(const std::string& raw) {
    const auto headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    std::string head = raw.substr(0, headEnd);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t length = 0;
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
    }
    return raw.size() >= headEnd + 4 + length;
}

void sendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace

UnixHttpListener::UnixHttpListener(std::filesystem::path socketPath)
    : UnixHttpListener(std::move(socketPath), Options{}) {}

UnixHttpListener::UnixHttpListener(std::filesystem::path socketPath, Options options)
    : path_(std::move(socketPath)), options_(std::move(options)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.native().size() >= sizeof(address.sun_path)) throw std::runtime_error("socket path too long");
    std::memcpy(address.sun_path, path_.c_str(), path_.native().size());
    ::unlink(path_.c_str());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 64) != 0) {
        const std::string why = std::strerror(errno);
        if (listenFd_ >= 0) ::close(listenFd_);
        throw std::runtime_error("listen on " + path_.string() + ": " + why);
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    thread_ = std::thread([this] { run(); });
}

UnixHttpListener::~UnixHttpListener() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake();
    thread_.join();
    ::close(listenFd_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
    ::unlink(path_.c_str());
}

void UnixHttpListener::wake() {
    const char b = 1;
    (void)!::write(wakeWrite_, &b, 1);
}

std::vector<std::string> UnixHttpListener::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t UnixHttpListener::connectionsAccepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

bool UnixHttpListener::waitForRequests(std::size_t n, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return requests_.size() >= n; });
}

bool UnixHttpListener::waitForConnections(std::size_t n, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return accepted_ >= n; });
}

void UnixHttpListener::releaseHeld() {
    {
        std::lock_guard lock(mutex_);
        release_ = true;
    }
    wake();
}

void UnixHttpListener::run() {
    std::vector<Connection> connections;
    for (;;) {
        bool releasing = false;
        {
            std::lock_guard lock(mutex_);
            if (stop_) break;
            releasing = release_;
        }
        // Answer and close every connection whose request is complete (held
        // ones only once released).
        for (auto& c : connections) {
            if (c.fd < 0) continue;
            if (c.recorded && !c.answered && (!options_.hold || releasing)) {
                sendAll(c.fd, options_.respond ? options_.respond(c.received) : options_.reply);
                c.answered = true;
            }
            if (c.answered && (!options_.keepOpenAfterReply || releasing)) {
                ::close(c.fd);
                c.fd = -1;
            }
        }
        std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });

        std::vector<pollfd> fds{{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        for (const auto& c : connections) fds.push_back({c.fd, static_cast<short>(c.recorded ? 0 : POLLIN), 0});
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) {
            char drain[64];
            while (::read(wakeRead_, drain, sizeof drain) > 0) {
            }
        }
        for (std::size_t i = 0; i < connections.size(); ++i) {
            Connection& c = connections[i];
            if (c.recorded && (fds[i + 2].revents & (POLLHUP | POLLERR))) {
                // The client has gone: nothing more to hold open.
                ::close(c.fd);
                c.fd = -1;
                continue;
            }
            if (c.recorded || !(fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
            if (n > 0) c.received.append(buffer, static_cast<std::size_t>(n));
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN) || requestComplete(c.received)) {
                std::lock_guard lock(mutex_);
                requests_.push_back(c.received);
                c.recorded = true;
                changed_.notify_all();
            }
        }
        if (fds[0].revents & POLLIN) {
            for (;;) {
                int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) break;
                if (options_.closeOnAccept) {
                    ::close(fd);
                } else {
                    connections.push_back({fd, {}, false, false});
                }
                std::lock_guard lock(mutex_);
                ++accepted_;
                changed_.notify_all();
            }
        }
    }
    for (auto& c : connections) ::close(c.fd);
}

}  // namespace mirelane::testing
