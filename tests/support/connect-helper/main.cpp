// A TCP connect and nothing else, for the tests that need a program whose
// identity is known by its content: connect-helper ADDRESS PORT TIMEOUT_MS
// exits 0 when the connection is made within the time-out, 1 when not.
// connect-helper --send-fd FD HEX writes those bytes on the connected socket
// it was given (by a program that executed it) and exits 0 when an answer
// comes within 3 seconds, 1 when not.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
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

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--send-fd") return sendOnGivenSocket(std::atoi(argv[2]), argv[3]);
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
