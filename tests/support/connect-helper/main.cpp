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
// connect-helper --ring UID CONNECTOR ADDRESS PORT HEX keep|hide|inflight
// runs as UID and has CONNECTOR (another program) connect a TCP socket and
// pass it over. keep and hide put it in an io_uring's registered files, keep
// its descriptor too or close it, and write HEX and read the answer through
// the ring alone. inflight writes HEX on its descriptor, then at once sends
// the socket to itself in an SCM_RIGHTS message and closes its descriptor,
// takes it back a second later and reads the answer. Exits 0 when an answer
// comes within 3 seconds ("answered"), 1 when not.
// connect-helper --connect-and-pass VIA ADDRESS PORT connects, passes the
// socket over the Unix socket VIA, closes its own copy, says so with a byte
// on VIA and waits until VIA closes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <chrono>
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


std::string fromHex(const char* hex) {
    std::string bytes;
    for (const char* p = hex; p[0] && p[1]; p += 2)
        bytes.push_back(static_cast<char>(std::strtol(std::string(p, 2).c_str(), nullptr, 16)));
    return bytes;
}

bool addressOf(const char* host, const char* port, sockaddr_in& address) {
    address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
    return ::inet_pton(AF_INET, host, &address.sin_addr) == 1;
}

bool passSocket(int via, int fd) {
    char byte = 'x';
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(fd));
    return ::sendmsg(via, &message, 0) == 1;
}

int takeSocket(int via) {
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    int fd = -1;
    if (::recvmsg(via, &message, 0) == 1 && CMSG_FIRSTHDR(&message))
        std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof(fd));
    return fd;
}

int connectAndPass(char** argv) {
    const int via = std::atoi(argv[0]);
    sockaddr_in address{};
    if (!addressOf(argv[1], argv[2], address)) return 2;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return 1;
    if (!passSocket(via, fd)) return 1;
    ::close(fd);
    if (::write(via, "c", 1) != 1) return 1;
    char byte = 0;
    while (::read(via, &byte, 1) > 0) {
    }
    return 0;
}

// A ring of one entry, driven synchronously.
class Ring {
public:
    bool open() {
        io_uring_params params{};
        fd_ = static_cast<int>(::syscall(__NR_io_uring_setup, 4, &params));
        if (fd_ < 0) return false;
        auto* sq = static_cast<char*>(::mmap(nullptr, params.sq_off.array + params.sq_entries * sizeof(unsigned),
                                             PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQ_RING));
        auto* cq = static_cast<char*>(::mmap(nullptr, params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe),
                                             PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_CQ_RING));
        sqes_ = static_cast<io_uring_sqe*>(::mmap(nullptr, params.sq_entries * sizeof(io_uring_sqe), PROT_READ | PROT_WRITE,
                                                  MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQES));
        if (sq == MAP_FAILED || cq == MAP_FAILED || sqes_ == MAP_FAILED) return false;
        sqTail_ = reinterpret_cast<unsigned*>(sq + params.sq_off.tail);
        sqMask_ = reinterpret_cast<unsigned*>(sq + params.sq_off.ring_mask);
        sqArray_ = reinterpret_cast<unsigned*>(sq + params.sq_off.array);
        cqHead_ = reinterpret_cast<unsigned*>(cq + params.cq_off.head);
        cqTail_ = reinterpret_cast<unsigned*>(cq + params.cq_off.tail);
        cqMask_ = reinterpret_cast<unsigned*>(cq + params.cq_off.ring_mask);
        cqes_ = reinterpret_cast<io_uring_cqe*>(cq + params.cq_off.cqes);
        return true;
    }
    bool registerFile(int fd) { return ::syscall(__NR_io_uring_register, fd_, IORING_REGISTER_FILES, &fd, 1) == 0; }
    // One operation on registered file 0: its result.
    int run(std::uint8_t opcode, void* buffer, unsigned length, int msgFlags) {
        const unsigned tail = *sqTail_, index = tail & *sqMask_;
        sqes_[index] = io_uring_sqe{};
        sqes_[index].opcode = opcode;
        sqes_[index].fd = 0;
        sqes_[index].flags = IOSQE_FIXED_FILE;
        sqes_[index].addr = reinterpret_cast<std::uintptr_t>(buffer);
        sqes_[index].len = length;
        sqes_[index].msg_flags = static_cast<std::uint32_t>(msgFlags);
        sqArray_[index] = index;
        __atomic_store_n(sqTail_, tail + 1, __ATOMIC_RELEASE);
        if (::syscall(__NR_io_uring_enter, fd_, 1, 1, IORING_ENTER_GETEVENTS, nullptr, 0) < 0) return -errno;
        while (__atomic_load_n(cqTail_, __ATOMIC_ACQUIRE) == *cqHead_)
            ::syscall(__NR_io_uring_enter, fd_, 0, 1, IORING_ENTER_GETEVENTS, nullptr, 0);
        const int result = cqes_[*cqHead_ & *cqMask_].res;
        __atomic_store_n(cqHead_, *cqHead_ + 1, __ATOMIC_RELEASE);
        return result;
    }

private:
    int fd_ = -1;
    unsigned *sqTail_ = nullptr, *sqMask_ = nullptr, *sqArray_ = nullptr, *cqHead_ = nullptr, *cqTail_ = nullptr,
             *cqMask_ = nullptr;
    io_uring_sqe* sqes_ = nullptr;
    io_uring_cqe* cqes_ = nullptr;
};

int talkThroughARing(char** argv) {
    const auto uid = static_cast<uid_t>(std::atol(argv[0]));
    const char* connector = argv[1];
    const std::string request = fromHex(argv[4]);
    const std::string_view mode = argv[5];
    const bool hide = mode == "hide";
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 2;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 2;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pair[0]);
        const std::string via = std::to_string(pair[1]);
        ::execl(connector, connector, "--connect-and-pass", via.c_str(), argv[2], argv[3], static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pair[1]);
    int fd = takeSocket(pair[0]);
    // Nothing is written before the connector has let its copy go (on a
    // loaded machine its close could come after the app's bytes, and an
    // allowed program still holding the socket is another case).
    char closed = 0;
    if (fd >= 0 && ::read(pair[0], &closed, 1) != 1) {
        ::close(fd);
        fd = -1;
    }
    int status = 2;
    Ring ring;
    int self[2];
    if (fd < 0) {
        std::fprintf(stderr, "connect-helper: the connector passed no socket\n");
        status = 1;
    } else if (mode == "inflight") {
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, self) != 0) return 2;
        const auto sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        passSocket(self[0], fd);
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        fd = takeSocket(self[1]);
        pollfd p{fd, POLLIN, 0};
        char answer[64];
        const bool answered = ::poll(&p, 1, 3000) == 1 && ::recv(fd, answer, sizeof(answer), 0) > 0;
        std::fprintf(stderr, "sent %zd, %s\n", sent, answered ? "answered" : "no answer");
        status = answered ? 0 : 1;
    } else if (!ring.open() || !ring.registerFile(fd)) {
        std::fprintf(stderr, "connect-helper: no io_uring (%s)\n", std::strerror(errno));
    } else {
        if (hide) ::close(fd);
        const int sent = ring.run(IORING_OP_SEND, const_cast<char*>(request.data()),
                                  static_cast<unsigned>(request.size()), MSG_NOSIGNAL);
        char answer[64];
        int got = -EAGAIN;
        for (int i = 0; i < 60 && got == -EAGAIN; ++i) {
            got = ring.run(IORING_OP_RECV, answer, sizeof(answer), MSG_DONTWAIT);
            if (got == -EAGAIN) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::fprintf(stderr, "sent %d, %s\n", sent, got > 0 ? "answered" : std::strerror(-got));
        status = got > 0 ? 0 : 1;
    }
    ::close(pair[0]);
    ::waitpid(child, nullptr, 0);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--send-fd") return sendOnGivenSocket(std::atoi(argv[2]), argv[3]);
    if (argc == 8 && std::string_view(argv[1]) == "--heap") return connectFromAHeap(argv + 2);
    if (argc == 5 && std::string_view(argv[1]) == "--connect-and-pass") return connectAndPass(argv + 2);
    if (argc == 8 && std::string_view(argv[1]) == "--ring") return talkThroughARing(argv + 2);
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
