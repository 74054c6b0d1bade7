// A TCP connect and nothing else, for the tests that need a program whose
// identity is known by its content: connect-helper ADDRESS PORT TIMEOUT_MS
// exits 0 when the connection is made within the time-out, 1 when not.
// connect-helper --send-fd FD HEX writes those bytes on the connected socket
// it was given (by a program that executed it) and exits 0 when an answer
// comes within 3 seconds, 1 when not.
// connect-helper --heap DESCRIPTORS UID ADDRESS PORT TIMEOUT_MS COUNT runs as
// UID, holds DESCRIPTORS open, and makes COUNT connections one after the
// other, each from a socket moved to another place among them;
// prints how many were made ("connected N of COUNT").
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

int sendOnGivenSocket(int fd, const char* hex) {
    std::string bytes;
    for (const char* p = hex; p[0] && p[1]; p += 2)
        bytes.push_back(static_cast<char>(std::strtol(std::string(p, 2).c_str(), nullptr, 16)));
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return 1;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) != 1) return 1;
    char answer[64];
    return ::recv(fd, answer, sizeof(answer), 0) > 0 ? 0 : 1;
}

// One connection from a socket put at descriptor `at` in place of what was
// there, which is put back after.
bool connectOnce(const sockaddr_in& address, int timeoutMs, int at, int held) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::dup3(fd, at, O_CLOEXEC) < 0) return false;
    ::close(fd);
    fd = at;
    bool made = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    if (!made && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof(error);
        made = ::poll(&p, 1, timeoutMs) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
               error == 0;
    }
    ::dup3(held, fd, O_CLOEXEC);
    return made;
}

int connectFromAHeap(char** argv) {
    const int heap = std::atoi(argv[0]);
    const auto uid = static_cast<uid_t>(std::atol(argv[1]));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[3])));
    if (::inet_pton(AF_INET, argv[2], &address.sin_addr) != 1) return 2;
    const int timeoutMs = std::atoi(argv[4]), count = std::atoi(argv[5]);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    if (heap < 256 || limit.rlim_max < static_cast<rlim_t>(heap + 64)) {
        std::fprintf(stderr, "connect-helper: at most %ld descriptors\n", static_cast<long>(limit.rlim_max));
        return 2;
    }
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return 2;
    const int held = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int i = 1; i < heap; ++i)
        if (::dup(held) < 0) return 2;
    std::fprintf(stderr, "holding %d\n", heap);
    int made = 0;
    // Each socket somewhere else among them, never where one was before or
    // where the kernel would have put it.
    for (int i = 0; i < count; ++i) made += connectOnce(address, timeoutMs, 64 + (i * 7919) % (heap - 128), held) ? 1 : 0;
    std::fprintf(stderr, "connected %d of %d\n", made, count);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--send-fd") return sendOnGivenSocket(std::atoi(argv[2]), argv[3]);
    if (argc == 8 && std::string_view(argv[1]) == "--heap") return connectFromAHeap(argv + 2);
    if (argc != 4) {
        std::fprintf(stderr, "usage: connect-helper ADDRESS PORT TIMEOUT_MS\n");
        return 2;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
    if (::inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) return 2;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return 1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return 0;
    if (errno != EINPROGRESS) return 1;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, std::atoi(argv[3])) != 1) {
        std::fprintf(stderr, "connect-helper: timed out\n");
        return 1;
    }
    int error = 0;
    socklen_t length = sizeof(error);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    ::close(fd);
    return error == 0 ? 0 : 1;
}
