#include "support/StallingFuse.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace mirelane::testing {

namespace {

constexpr std::uint64_t kFileNode = 2;
constexpr std::string_view kFileName = "file";
constexpr std::string_view kFileContent = "held\n";

fuse_attr attributesOf(std::uint64_t node) {
    fuse_attr attr{};
    attr.ino = node;
    attr.uid = 0;
    attr.gid = 0;
    attr.blksize = 4096;
    if (node == FUSE_ROOT_ID) {
        attr.mode = S_IFDIR | 0755;
        attr.nlink = 2;
    } else {
        attr.mode = S_IFREG | 0644;
        attr.nlink = 1;
        attr.size = kFileContent.size();
        attr.blocks = 1;
    }
    return attr;
}

}  // namespace

StallingFuse::StallingFuse(std::filesystem::path mountPoint, Opens opens, std::chrono::milliseconds delay,
                           bool lookedUpEachTime)
    : mountPoint_(std::move(mountPoint)), opensMode_(opens), delay_(delay), lookedUpEachTime_(lookedUpEachTime) {
    device_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (device_ < 0) {
        error_ = std::string("cannot open /dev/fuse: ") + std::strerror(errno);
        return;
    }
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::error_code ignored;
    std::filesystem::create_directories(mountPoint_, ignored);
    const std::string data = "fd=" + std::to_string(device_) +
                             ",rootmode=40000,user_id=0,group_id=0,default_permissions,allow_other";
    if (stop_ < 0 ||
        ::mount("mirelane-test", mountPoint_.c_str(), "fuse.mirelane-test", MS_NOSUID | MS_NODEV, data.c_str()) != 0) {
        error_ = std::string("cannot mount a FUSE filesystem: ") + std::strerror(errno);
        return;
    }
    mounted_ = true;
    server_ = std::thread([this] { serve(); });
    // Asked of the server, which now answers.
    struct stat root {};
    if (::stat(mountPoint_.c_str(), &root) == 0)
        connection_ = (::major(root.st_dev) << 20) | ::minor(root.st_dev);
    startWatcher();
}

void StallingFuse::startWatcher() {
    if (connection_ == 0) return;
    // Dying: the process's first thread ended (a zombie while another thread
    // still waits) or a SIGKILL is pending, for the process or that thread.
    // The connections' folder is mounted, when this machine has it nowhere,
    // in a mount namespace made for the abort alone: one made earlier would
    // hold a copy of the test's mounts all along (which a guard under test
    // finds and marks as another namespace's).
    static constexpr const char* kScript = R"(pid=$1 connection=$2
exec </dev/null >/dev/null 2>&1
dying() {
    while read -r key value rest; do
        case $key in
        State:) [ "$value" = Z ] && return 0 ;;
        SigPnd:|ShdPnd:) digits=${value%??}; case ${digits#"${digits%?}"} in [13579bdf]) return 0 ;; esac ;;
        esac
    done < /proc/$pid/status
    return 1
}
while [ -d /proc/$pid ]; do
    if dying; then
        abort="mount -t fusectl fusectl /sys/fs/fuse/connections; echo 1 > /sys/fs/fuse/connections/$connection/abort"
        if [ -e /sys/fs/fuse/connections/$connection ]; then
            echo 1 > /sys/fs/fuse/connections/$connection/abort
        else
            unshare --mount --propagation private /bin/sh -c "$abort"
        fi
        exit 0
    fi
    sleep 0.2
done
)";
    const std::string pid = std::to_string(::getpid()), connection = std::to_string(connection_);
    std::vector<const char*> argv{"/bin/sh", "-c", kScript, "stalling-fuse-watcher", pid.c_str(), connection.c_str(),
                                  nullptr};
    watcher_ = ::fork();
    if (watcher_ == 0) {
        // A session of its own: whatever ends the test's process group
        // leaves it to do its work.
        ::setsid();
        ::execv(argv[0], const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
}

StallingFuse::~StallingFuse() {
    if (stop_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(stop_, &one, sizeof(one));
    }
    if (server_.joinable()) server_.join();
    // The last descriptor of the device: the connection is aborted, and
    // every request still waiting fails.
    if (device_ >= 0) ::close(device_);
    if (mounted_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
    if (stop_ >= 0) ::close(stop_);
    if (watcher_ > 0) {
        ::kill(watcher_, SIGKILL);
        ::waitpid(watcher_, nullptr, 0);
    }
}

void StallingFuse::serve() {
    std::vector<char> buffer(FUSE_MIN_READ_BUFFER + 65536);
    auto reply = [&](const fuse_in_header& in, int error, const void* body, std::size_t size) {
        fuse_out_header out{};
        out.len = static_cast<std::uint32_t>(sizeof(out) + (error == 0 ? size : 0));
        out.error = -error;
        out.unique = in.unique;
        iovec parts[2] = {{&out, sizeof(out)}, {const_cast<void*>(body), error == 0 ? size : 0}};
        [[maybe_unused]] const auto written = ::writev(device_, parts, error == 0 && size > 0 ? 2 : 1);
    };
    // Waits for a request (or the end); false at the end.
    auto wait = [&](int timeoutMs) {
        pollfd fds[2] = {{.fd = device_, .events = POLLIN, .revents = 0}, {.fd = stop_, .events = POLLIN, .revents = 0}};
        if (stalled_.load()) fds[0].fd = -1;
        ::poll(fds, 2, timeoutMs);
        return (fds[1].revents & POLLIN) == 0;
    };
    while (wait(-1)) {
        if (stalled_.load()) continue;
        const ssize_t n = ::read(device_, buffer.data(), buffer.size());
        if (n < 0 && (errno == EAGAIN || errno == EINTR || errno == ENOENT)) continue;
        if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // unmounted or aborted
        fuse_in_header in{};
        std::memcpy(&in, buffer.data(), sizeof(in));
        const char* body = buffer.data() + sizeof(in);
        switch (in.opcode) {
            case FUSE_INIT: {
                fuse_init_in init{};
                std::memcpy(&init, body, std::min<std::size_t>(sizeof(init), static_cast<std::size_t>(n) - sizeof(in)));
                fuse_init_out out{};
                out.major = FUSE_KERNEL_VERSION;
                out.minor = std::min<std::uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
                out.max_readahead = init.max_readahead;
                out.max_background = 16;
                out.congestion_threshold = 12;
                out.max_write = 65536;
                out.time_gran = 1;
                reply(in, 0, &out, sizeof(out));
                break;
            }
            case FUSE_LOOKUP: {
                if (in.nodeid != FUSE_ROOT_ID || std::string_view(body) != kFileName) {
                    reply(in, ENOENT, nullptr, 0);
                    break;
                }
                fuse_entry_out out{};
                out.nodeid = kFileNode;
                out.entry_valid = lookedUpEachTime_ ? 0 : 3600;
                out.attr_valid = 3600;
                out.attr = attributesOf(kFileNode);
                // Said before the answer, which wakes whoever looked it up.
                if (opensMode_ == Opens::never) stalled_ = true;
                reply(in, 0, &out, sizeof(out));
                break;
            }
            case FUSE_GETATTR: {
                fuse_attr_out out{};
                out.attr_valid = 3600;
                out.attr = attributesOf(in.nodeid);
                reply(in, 0, &out, sizeof(out));
                break;
            }
            case FUSE_OPEN:
            case FUSE_OPENDIR: {
                if (in.opcode == FUSE_OPEN) {
                    ++opens_;
                    if (opensMode_ == Opens::delayed && !wait(static_cast<int>(delay_.count()))) return;
                }
                fuse_open_out out{};
                out.fh = 1;
                reply(in, 0, &out, sizeof(out));
                break;
            }
            case FUSE_READ: {
                fuse_read_in read{};
                std::memcpy(&read, body, sizeof(read));
                const auto from = std::min<std::uint64_t>(read.offset, kFileContent.size());
                const auto size = std::min<std::uint64_t>(read.size, kFileContent.size() - from);
                reply(in, 0, kFileContent.data() + from, size);
                break;
            }
            case FUSE_READDIR:
                reply(in, 0, nullptr, 0);
                break;
            case FUSE_STATFS: {
                fuse_statfs_out out{};
                out.st.bsize = 4096;
                out.st.frsize = 4096;
                out.st.namelen = 255;
                reply(in, 0, &out, sizeof(out));
                break;
            }
            case FUSE_FLUSH:
            case FUSE_RELEASE:
            case FUSE_RELEASEDIR:
                reply(in, 0, nullptr, 0);
                break;
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
            case FUSE_INTERRUPT:
                break;  // no answer expected
            default:
                reply(in, ENOSYS, nullptr, 0);
                break;
        }
    }
}

}  // namespace mirelane::testing
