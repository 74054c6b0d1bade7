// A program of the test tree whose content is its own: run with no
// arguments it ends with status 0. With "open PATH MODE" it opens PATH once
// through the system call MODE names and ends with 0 on success or the error
// number.
//   MODE: r, w, wa (append), rwt (read-write, truncate) through openat;
//         open-w through open; creat; openat2-w, openat2-r through openat2.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc == 1) return 0;
    if (argc != 4 || std::strcmp(argv[1], "open") != 0) {
        std::fprintf(stderr, "usage: exec-fixture [open PATH MODE]\n");
        return 125;
    }
    const char* path = argv[2];
    const std::string mode = argv[3];
    long fd = -1;
    if (mode == "r") {
        fd = ::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    } else if (mode == "w") {
        fd = ::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CLOEXEC);
    } else if (mode == "wa") {
        fd = ::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CLOEXEC);
    } else if (mode == "rwt") {
        fd = ::syscall(SYS_openat, AT_FDCWD, path, O_RDWR | O_TRUNC | O_CLOEXEC);
#ifdef SYS_open
    } else if (mode == "open-w") {
        fd = ::syscall(SYS_open, path, O_WRONLY | O_CLOEXEC);
#endif
#ifdef SYS_creat
    } else if (mode == "creat") {
        fd = ::syscall(SYS_creat, path, 0644);
#endif
    } else if (mode == "openat2-w" || mode == "openat2-r") {
        open_how how{};
        how.flags = (mode == "openat2-w" ? O_WRONLY : O_RDONLY) | O_CLOEXEC;
        fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof(how));
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 125;
    }
    if (fd < 0) {
        const int error = errno;
        std::fprintf(stderr, "%s: %s\n", path, std::strerror(error));
        return error > 0 && error < 125 ? error : 124;
    }
    ::close(static_cast<int>(fd));
    return 0;
}
