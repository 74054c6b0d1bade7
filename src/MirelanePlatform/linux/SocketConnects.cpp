#include "MirelanePlatform/linux/SocketConnects.h"

#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "MirelanePlatform/linux/BpfInstructions.h"
#include "MirelanePlatform/linux/ProcFs.h"

namespace mirelane {

namespace {

using bpfcode::instruction;
long bpf(int command, bpf_attr& attr) { return bpfcode::call(command, attr); }

// What the program writes for each socket: the calling task's pid and
// thread group (bpf_get_current_pid_tgid), its uid and gid, and the time
// since boot.
struct Record {
    std::uint64_t pidTgid;
    std::uint64_t uidGid;
    std::uint64_t bootNanoseconds;
};

// The program, as raw instructions (no compiler at run time): record the
// socket's cookie with its connector, then let the call go on.
//   r6 = ctx
//   r0 = get_socket_cookie(ctx);      *(u64 *)(r10 - 32) = r0   (key)
//   r0 = get_current_pid_tgid();      *(u64 *)(r10 - 24) = r0
//   r0 = get_current_uid_gid();       *(u64 *)(r10 - 16) = r0
//   r0 = ktime_get_boot_ns();         *(u64 *)(r10 - 8)  = r0
//   map_update_elem(map, r10 - 32, r10 - 24, BPF_ANY)
//   return 1
// The record itself, the context in r6: its socket's cookie (the key) with
// the calling task's process, user and the time, written into `map` with
// the update flags `how`.
std::vector<bpf_insn> recordCall(int map, std::int32_t how) {
    constexpr std::uint8_t r0 = 0, r1 = 1, r2 = 2, r3 = 3, r4 = 4, r6 = 6, r10 = 10;
    const auto call = [](std::int32_t helper) { return instruction(BPF_JMP | BPF_CALL, 0, 0, 0, helper); };
    const auto store = [](std::int16_t offset) { return instruction(BPF_STX | BPF_MEM | BPF_DW, r10, r0, offset, 0); };
    return {
        instruction(BPF_ALU64 | BPF_MOV | BPF_X, r1, r6, 0, 0),
        call(BPF_FUNC_get_socket_cookie),
        store(-32),
        call(BPF_FUNC_get_current_pid_tgid),
        store(-24),
        call(BPF_FUNC_get_current_uid_gid),
        store(-16),
        call(BPF_FUNC_ktime_get_boot_ns),
        store(-8),
        instruction(BPF_LD | BPF_DW | BPF_IMM, r1, BPF_PSEUDO_MAP_FD, 0, map),
        instruction(0, 0, 0, 0, 0),
        instruction(BPF_ALU64 | BPF_MOV | BPF_X, r2, r10, 0, 0),
        instruction(BPF_ALU64 | BPF_ADD | BPF_K, r2, 0, 0, -32),
        instruction(BPF_ALU64 | BPF_MOV | BPF_X, r3, r10, 0, 0),
        instruction(BPF_ALU64 | BPF_ADD | BPF_K, r3, 0, 0, -24),
        instruction(BPF_ALU64 | BPF_MOV | BPF_K, r4, 0, 0, how),
        call(BPF_FUNC_map_update_elem),
    };
}

std::vector<bpf_insn> recorder(int map) {
    constexpr std::uint8_t r0 = 0, r1 = 1, r6 = 6;
    std::vector<bpf_insn> program{instruction(BPF_ALU64 | BPF_MOV | BPF_X, r6, r1, 0, 0)};
    const auto record = recordCall(map, BPF_ANY);
    program.insert(program.end(), record.begin(), record.end());
    program.push_back(instruction(BPF_ALU64 | BPF_MOV | BPF_K, r0, 0, 0, 1));
    program.push_back(instruction(BPF_JMP | BPF_EXIT, 0, 0, 0, 0));
    return program;
}

// The socket creation program: the maker of each ICMP datagram socket
// (IPv4 or IPv6), pushed on a queue that drops its oldest when full; any
// other socket goes by unrecorded.
//   r6 = ctx
//   if ctx->type != SOCK_DGRAM goto out
//   if ctx->protocol != IPPROTO_ICMP && != IPPROTO_ICMPV6 goto out
//   *(u64 *)(r10 - 24) = get_current_pid_tgid()
//   *(u64 *)(r10 - 16) = get_current_uid_gid()
//   *(u64 *)(r10 - 8)  = ktime_get_boot_ns()
//   map_push_elem(queue, r10 - 24, BPF_EXIST)
//   out: return 1
std::vector<bpf_insn> pingMakerRecorder(int queue) {
    constexpr std::uint8_t r0 = 0, r1 = 1, r2 = 2, r3 = 3, r6 = 6, r10 = 10;
    const auto call = [](std::int32_t helper) { return instruction(BPF_JMP | BPF_CALL, 0, 0, 0, helper); };
    const auto store = [](std::int16_t offset) { return instruction(BPF_STX | BPF_MEM | BPF_DW, r10, r0, offset, 0); };
    std::vector<bpf_insn> program{
        instruction(BPF_ALU64 | BPF_MOV | BPF_X, r6, r1, 0, 0),
        instruction(BPF_LDX | BPF_MEM | BPF_W, r2, r6, offsetof(bpf_sock, type), 0),
        instruction(BPF_JMP | BPF_JNE | BPF_K, r2, 0, 0 /* to out */, SOCK_DGRAM),
        instruction(BPF_LDX | BPF_MEM | BPF_W, r2, r6, offsetof(bpf_sock, protocol), 0),
        instruction(BPF_JMP | BPF_JEQ | BPF_K, r2, 0, 1, IPPROTO_ICMP),
        instruction(BPF_JMP | BPF_JNE | BPF_K, r2, 0, 0 /* to out */, IPPROTO_ICMPV6),
        call(BPF_FUNC_get_current_pid_tgid),
        store(-24),
        call(BPF_FUNC_get_current_uid_gid),
        store(-16),
        call(BPF_FUNC_ktime_get_boot_ns),
        store(-8),
        instruction(BPF_LD | BPF_DW | BPF_IMM, r1, BPF_PSEUDO_MAP_FD, 0, queue),
        instruction(0, 0, 0, 0, 0),
        instruction(BPF_ALU64 | BPF_MOV | BPF_X, r2, r10, 0, 0),
        instruction(BPF_ALU64 | BPF_ADD | BPF_K, r2, 0, 0, -24),
        instruction(BPF_ALU64 | BPF_MOV | BPF_K, r3, 0, 0, BPF_EXIST),
        call(BPF_FUNC_map_push_elem),
        instruction(BPF_ALU64 | BPF_MOV | BPF_K, r0, 0, 0, 1),  // out
        instruction(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
    };
    // The jumps to `out`, counted from the instruction after each.
    const auto out = static_cast<std::int16_t>(program.size() - 2);
    for (const std::size_t at : {std::size_t{2}, std::size_t{5}})
        program[at].off = static_cast<std::int16_t>(out - static_cast<std::int16_t>(at) - 1);
    return program;
}

// The socket operations program: the task that sends the first bytes of
// a TCP connection a peer opened, recorded once by the socket's cookie.
// As the connection is established it asks the kernel to call it for each
// packet's header options (sent from tcp_transmit_skb, before the packet
// reaches netfilter: the writer's own call, as a rule); the first packet
// that carries bytes is recorded, and the calls end there.
//   r6 = ctx
//   if ctx->op == PASSIVE_ESTABLISHED: cb_flags_set(ctx, flags | WRITE_HDR_OPT); out
//   if ctx->op != HDR_OPT_LEN or ctx->skb_len == 0: out
//   *(u64 *)(r10 - 32) = get_socket_cookie(ctx)   (key)
//   *(u64 *)(r10 - 24) = get_current_pid_tgid()
//   *(u64 *)(r10 - 16) = get_current_uid_gid()
//   *(u64 *)(r10 - 8)  = ktime_get_boot_ns()
//   map_update_elem(map, r10 - 32, r10 - 24, BPF_NOEXIST)
//   cb_flags_set(ctx, flags & ~WRITE_HDR_OPT)
//   out: return 1
std::vector<bpf_insn> firstWriterRecorder(int map) {
    constexpr std::uint8_t r0 = 0, r1 = 1, r2 = 2, r6 = 6;
    const auto call = [](std::int32_t helper) { return instruction(BPF_JMP | BPF_CALL, 0, 0, 0, helper); };
    const auto field = [](std::uint8_t dst, std::int16_t offset) {
        return instruction(BPF_LDX | BPF_MEM | BPF_W, dst, 6, offset, 0);
    };
    constexpr std::int32_t kFlag = BPF_SOCK_OPS_WRITE_HDR_OPT_CB_FLAG;
    std::vector<bpf_insn> program{
        instruction(BPF_ALU64 | BPF_MOV | BPF_X, r6, r1, 0, 0),
        field(r2, offsetof(bpf_sock_ops, op)),
        instruction(BPF_JMP | BPF_JNE | BPF_K, r2, 0, 4, BPF_SOCK_OPS_PASSIVE_ESTABLISHED_CB),
        field(r2, offsetof(bpf_sock_ops, bpf_sock_ops_cb_flags)),
        instruction(BPF_ALU64 | BPF_OR | BPF_K, r2, 0, 0, kFlag),
        instruction(BPF_ALU64 | BPF_MOV | BPF_X, r1, r6, 0, 0),
        instruction(BPF_JMP | BPF_JA, 0, 0, 0 /* to set */, 0),
        instruction(BPF_JMP | BPF_JNE | BPF_K, r2, 0, 0 /* to out */, BPF_SOCK_OPS_HDR_OPT_LEN_CB),
        field(r2, offsetof(bpf_sock_ops, skb_len)),
        instruction(BPF_JMP | BPF_JEQ | BPF_K, r2, 0, 0 /* to out */, 0),
    };
    const auto record = recordCall(map, BPF_NOEXIST);
    program.insert(program.end(), record.begin(), record.end());
    program.insert(program.end(), {
        field(r2, offsetof(bpf_sock_ops, bpf_sock_ops_cb_flags)),
        instruction(BPF_ALU64 | BPF_AND | BPF_K, r2, 0, 0, ~kFlag),
        instruction(BPF_ALU64 | BPF_MOV | BPF_X, r1, r6, 0, 0),
        call(BPF_FUNC_sock_ops_cb_flags_set),  // set
        instruction(BPF_ALU64 | BPF_MOV | BPF_K, r0, 0, 0, 1),  // out
        instruction(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
    });
    const auto set = static_cast<std::int16_t>(program.size() - 3);
    const auto out = static_cast<std::int16_t>(program.size() - 2);
    program[6].off = static_cast<std::int16_t>(set - 6 - 1);
    for (const std::size_t at : {std::size_t{7}, std::size_t{9}})
        program[at].off = static_cast<std::int16_t>(out - static_cast<std::int16_t>(at) - 1);
    return program;
}

std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Loads `program` as `type` for `attach` and hangs it on the cgroup `folder`
// by a link, not a plain attachment: the link ends with its descriptor, so
// a filter that dies leaves nothing in the cgroup. The program and its link,
// or which of the two failed (0: the load, 1: the link).
struct Hooked {
    files::UniqueFd program, link;
    int failed = -1;
};
Hooked hook(bpf_prog_type type, bpf_attach_type attach, const std::vector<bpf_insn>& program, int folder) {
    Hooked out;
    bpf_attr attr{};
    attr.prog_type = type;
    attr.expected_attach_type = attach;
    attr.insns = reinterpret_cast<std::uint64_t>(program.data());
    attr.insn_cnt = static_cast<std::uint32_t>(program.size());
    attr.license = reinterpret_cast<std::uint64_t>("GPL");
    out.program.reset(static_cast<int>(bpf(BPF_PROG_LOAD, attr)));
    if (!out.program) {
        out.failed = 0;
        return out;
    }
    attr = {};
    attr.link_create.prog_fd = static_cast<std::uint32_t>(out.program.get());
    attr.link_create.target_fd = static_cast<std::uint32_t>(folder);
    attr.link_create.attach_type = attach;
    out.link.reset(static_cast<int>(bpf(BPF_LINK_CREATE, attr)));
    if (!out.link) out.failed = 1;
    return out;
}

}  // namespace

SocketConnects::SocketConnects(const std::filesystem::path& cgroup, FirstWriters firstWriters) {
    bpf_attr attr{};
    attr.map_type = BPF_MAP_TYPE_LRU_HASH;
    attr.key_size = sizeof(std::uint64_t);
    attr.value_size = sizeof(Record);
    attr.max_entries = kRecords;
    map_.reset(static_cast<int>(bpf(BPF_MAP_CREATE, attr)));
    if (!map_) {
        unavailable_ = failure("BPF map");
        return;
    }
    files::UniqueFd folder(::open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        unavailable_ = failure(("cgroup " + cgroup.string()).c_str());
        return;
    }
    const auto program = recorder(map_.get());
    for (const auto attach : {BPF_CGROUP_INET4_CONNECT, BPF_CGROUP_INET6_CONNECT, BPF_CGROUP_UDP4_SENDMSG,
                              BPF_CGROUP_UDP6_SENDMSG}) {
        auto hooked = hook(BPF_PROG_TYPE_CGROUP_SOCK_ADDR, attach, program, folder.get());
        if (hooked.failed >= 0) {
            unavailable_ = failure(hooked.failed == 0 ? "BPF cgroup connect program"
                                                      : ("attach to cgroup " + cgroup.string()).c_str());
            links_.clear();
            return;
        }
        programs_.push_back(std::move(hooked.program));
        links_.push_back(std::move(hooked.link));
    }
    attachPingMakers(folder.get(), cgroup);
    attachClosers(folder.get(), cgroup, firstWriters);
}

void SocketConnects::attachClosers(int folder, const std::filesystem::path& cgroup, FirstWriters firstWriters) {
    bpf_attr attr{};
    attr.map_type = BPF_MAP_TYPE_LRU_HASH;
    attr.key_size = sizeof(std::uint64_t);
    attr.value_size = sizeof(Record);
    attr.max_entries = kRecords;
    closers_.reset(static_cast<int>(bpf(BPF_MAP_CREATE, attr)));
    if (!closers_) {
        closersUnavailable_ = releasesUnavailable_ = failure("BPF map");
        return;
    }
    // The same recorder as for connects: the socket's cookie, the task
    // that lets it go.
    auto released = hook(BPF_PROG_TYPE_CGROUP_SOCK, BPF_CGROUP_INET_SOCK_RELEASE, recorder(closers_.get()), folder);
    if (released.failed >= 0) {
        closersUnavailable_ = releasesUnavailable_ = failure(
            released.failed == 0 ? "BPF socket release program"
                                 : ("attach socket release to cgroup " + cgroup.string()).c_str());
        closers_.reset();
        return;
    }
    programs_.push_back(std::move(released.program));
    links_.push_back(std::move(released.link));
    // The first bytes' sender on the way out. Without it the releases are
    // still recorded (Debian 12's kernel refuses this program alone).
    if (firstWriters == FirstWriters::leftOut) {
        closersUnavailable_ = "BPF socket operations program: left out";
        return;
    }
    writers_.reset(static_cast<int>(bpf(BPF_MAP_CREATE, attr)));
    if (!writers_) {
        closersUnavailable_ = failure("BPF map");
        return;
    }
    auto sent = hook(BPF_PROG_TYPE_SOCK_OPS, BPF_CGROUP_SOCK_OPS, firstWriterRecorder(writers_.get()), folder);
    if (sent.failed >= 0) {
        closersUnavailable_ = failure(sent.failed == 0 ? "BPF socket operations program"
                                                       : ("attach socket operations to cgroup " + cgroup.string()).c_str());
        writers_.reset();
        return;
    }
    programs_.push_back(std::move(sent.program));
    links_.push_back(std::move(sent.link));
}

std::optional<SocketConnects::Connector> SocketConnects::firstWriterOf(std::uint64_t cookie) const {
    if (unavailable_ || !writers_ || cookie == 0) return std::nullopt;
    Record record{};
    bpf_attr attr{};
    attr.map_fd = static_cast<std::uint32_t>(writers_.get());
    attr.key = reinterpret_cast<std::uint64_t>(&cookie);
    attr.value = reinterpret_cast<std::uint64_t>(&record);
    if (bpf(BPF_MAP_LOOKUP_ELEM, attr) != 0) return std::nullopt;
    return Connector{static_cast<pid_t>(record.pidTgid >> 32), static_cast<uid_t>(record.uidGid & 0xffffffffu),
                     record.bootNanoseconds};
}

std::optional<SocketConnects::Connector> SocketConnects::closerOf(std::uint64_t cookie) const {
    if (closersUnavailable_) return std::nullopt;
    return releaserOf(cookie);
}

bool SocketConnects::releasedSeen(std::uint64_t cookie) const { return releaserOf(cookie).has_value(); }

std::optional<SocketConnects::Connector> SocketConnects::releaserOf(std::uint64_t cookie) const {
    if (unavailable_ || !closers_ || cookie == 0) return std::nullopt;
    Record record{};
    bpf_attr attr{};
    attr.map_fd = static_cast<std::uint32_t>(closers_.get());
    attr.key = reinterpret_cast<std::uint64_t>(&cookie);
    attr.value = reinterpret_cast<std::uint64_t>(&record);
    if (bpf(BPF_MAP_LOOKUP_ELEM, attr) != 0) return std::nullopt;
    return Connector{static_cast<pid_t>(record.pidTgid >> 32), static_cast<uid_t>(record.uidGid & 0xffffffffu),
                     record.bootNanoseconds};
}

void SocketConnects::attachPingMakers(int folder, const std::filesystem::path& cgroup) {
    bpf_attr attr{};
    attr.map_type = BPF_MAP_TYPE_QUEUE;
    attr.key_size = 0;
    attr.value_size = sizeof(Record);
    attr.max_entries = kMakers;
    makers_.reset(static_cast<int>(bpf(BPF_MAP_CREATE, attr)));
    if (!makers_) {
        pingUnavailable_ = failure("BPF queue");
        return;
    }
    const auto program = pingMakerRecorder(makers_.get());
    auto hooked = hook(BPF_PROG_TYPE_CGROUP_SOCK, BPF_CGROUP_INET_SOCK_CREATE, program, folder);
    if (hooked.failed >= 0) {
        pingUnavailable_ = failure(hooked.failed == 0 ? "BPF socket creation program"
                                                      : ("attach socket creation to cgroup " + cgroup.string()).c_str());
        makers_.reset();
        return;
    }
    programs_.push_back(std::move(hooked.program));
    links_.push_back(std::move(hooked.link));
}

std::vector<SocketConnects::Connector> SocketConnects::takePingSocketMakers() {
    std::vector<Connector> out;
    if (unavailable_ || !makers_) return out;
    // At most a queue's worth: what is pushed meanwhile waits for the next call.
    for (std::uint32_t i = 0; i < kMakers; ++i) {
        Record record{};
        bpf_attr attr{};
        attr.map_fd = static_cast<std::uint32_t>(makers_.get());
        attr.key = 0;
        attr.value = reinterpret_cast<std::uint64_t>(&record);
        if (bpf(BPF_MAP_LOOKUP_AND_DELETE_ELEM, attr) != 0) break;
        out.push_back(Connector{static_cast<pid_t>(record.pidTgid >> 32),
                                static_cast<uid_t>(record.uidGid & 0xffffffffu), record.bootNanoseconds});
    }
    return out;
}

std::optional<std::string> SocketConnects::notACgroup(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::string(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return std::string("not a folder");
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) return std::string(std::strerror(errno));
    if (fs.f_type != CGROUP2_SUPER_MAGIC) return std::string("not a folder of a cgroup v2 hierarchy");
    return std::nullopt;
}

SocketConnects::~SocketConnects() = default;

std::optional<SocketConnects::Connector> SocketConnects::connectorOf(std::uint64_t cookie) const {
    if (unavailable_ || !map_ || cookie == 0) return std::nullopt;
    Record record{};
    bpf_attr attr{};
    attr.map_fd = static_cast<std::uint32_t>(map_.get());
    attr.key = reinterpret_cast<std::uint64_t>(&cookie);
    attr.value = reinterpret_cast<std::uint64_t>(&record);
    if (bpf(BPF_MAP_LOOKUP_ELEM, attr) != 0) return std::nullopt;
    return Connector{static_cast<pid_t>(record.pidTgid >> 32), static_cast<uid_t>(record.uidGid & 0xffffffffu),
                     record.bootNanoseconds};
}

namespace {

// The first cgroup2 mount listed in a mounts file (/sys/fs/cgroup, or
// /sys/fs/cgroup/unified on a hybrid layout).
std::optional<std::filesystem::path> firstCgroup2Mount(const char* mounts) {
    std::ifstream listed(mounts);
    std::string line;
    while (std::getline(listed, line)) {
        std::istringstream fields(line);
        std::string device, where, type;
        if (!(fields >> device >> where >> type) || type != "cgroup2") continue;
        return std::filesystem::path(where);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> SocketConnects::cgroupRoot() {
    if (auto own = firstCgroup2Mount("/proc/self/mounts")) return own;
    // A mount namespace without the hierarchy (`ip netns exec` mounts a
    // sysfs of its own, which has none): the machine's, through the root of
    // its first process, else of the nearest ancestor whose root can be
    // entered (the shell that ran `ip`). Hooks on it see every process all
    // the same; the caller opens it at once, while that root is there.
    std::vector<pid_t> candidates{1};
    for (pid_t pid = ::getppid(); pid > 1 && candidates.size() < 64;) {
        candidates.push_back(pid);
        pid = procfs::parentProcess(pid).value_or(0);
    }
    for (const pid_t pid : candidates) {
        const std::string folder = "/proc/" + std::to_string(pid);
        const auto mounted = firstCgroup2Mount((folder + "/mounts").c_str());
        if (!mounted) continue;
        auto through = std::filesystem::path(folder) / "root" / mounted->relative_path();
        if (!notACgroup(through)) return through;
    }
    return std::nullopt;
}

}  // namespace mirelane
