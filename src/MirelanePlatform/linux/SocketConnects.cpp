#include "MirelanePlatform/linux/SocketConnects.h"

#include <fcntl.h>
#include <linux/bpf.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace mirelane {

namespace {

long bpf(int command, bpf_attr& attr) { return ::syscall(SYS_bpf, command, &attr, sizeof(attr)); }

// What the program writes for each socket: the calling task's pid and
// thread group (bpf_get_current_pid_tgid), its uid and gid, and the time
// since boot.
struct Record {
    std::uint64_t pidTgid;
    std::uint64_t uidGid;
    std::uint64_t bootNanoseconds;
};

constexpr bpf_insn instruction(std::uint8_t code, std::uint8_t dst, std::uint8_t src, std::int16_t offset,
                               std::int32_t immediate) {
    bpf_insn insn{};
    insn.code = code;
    insn.dst_reg = dst & 0xf;
    insn.src_reg = src & 0xf;
    insn.off = offset;
    insn.imm = immediate;
    return insn;
}

// The program, as raw instructions (no compiler at run time): record the
// socket's cookie with its connector, then let the call go on.
//   r6 = ctx
//   r0 = get_socket_cookie(ctx);      *(u64 *)(r10 - 32) = r0   (key)
//   r0 = get_current_pid_tgid();      *(u64 *)(r10 - 24) = r0
//   r0 = get_current_uid_gid();       *(u64 *)(r10 - 16) = r0
//   r0 = ktime_get_boot_ns();         *(u64 *)(r10 - 8)  = r0
//   map_update_elem(map, r10 - 32, r10 - 24, BPF_ANY)
//   return 1
std::vector<bpf_insn> recorder(int map) {
    constexpr std::uint8_t r0 = 0, r1 = 1, r2 = 2, r3 = 3, r4 = 4, r6 = 6, r10 = 10;
    const auto call = [](std::int32_t helper) { return instruction(BPF_JMP | BPF_CALL, 0, 0, 0, helper); };
    const auto store = [](std::int16_t offset) { return instruction(BPF_STX | BPF_MEM | BPF_DW, r10, r0, offset, 0); };
    return {
        instruction(BPF_ALU64 | BPF_MOV | BPF_X, r6, r1, 0, 0),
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
        instruction(BPF_ALU64 | BPF_MOV | BPF_K, r4, 0, 0, BPF_ANY),
        call(BPF_FUNC_map_update_elem),
        instruction(BPF_ALU64 | BPF_MOV | BPF_K, r0, 0, 0, 1),
        instruction(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
    };
}

std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

SocketConnects::SocketConnects(const std::filesystem::path& cgroup) {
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
    for (const auto hook : {BPF_CGROUP_INET4_CONNECT, BPF_CGROUP_INET6_CONNECT, BPF_CGROUP_UDP4_SENDMSG,
                            BPF_CGROUP_UDP6_SENDMSG}) {
        attr = {};
        attr.prog_type = BPF_PROG_TYPE_CGROUP_SOCK_ADDR;
        attr.expected_attach_type = hook;
        attr.insns = reinterpret_cast<std::uint64_t>(program.data());
        attr.insn_cnt = static_cast<std::uint32_t>(program.size());
        attr.license = reinterpret_cast<std::uint64_t>("GPL");
        files::UniqueFd loaded(static_cast<int>(bpf(BPF_PROG_LOAD, attr)));
        if (!loaded) {
            unavailable_ = failure("BPF cgroup connect program");
            links_.clear();
            return;
        }
        // A link, not a plain attachment: it ends with its descriptor, so
        // a filter that dies leaves nothing in the cgroup.
        attr = {};
        attr.link_create.prog_fd = static_cast<std::uint32_t>(loaded.get());
        attr.link_create.target_fd = static_cast<std::uint32_t>(folder.get());
        attr.link_create.attach_type = hook;
        files::UniqueFd link(static_cast<int>(bpf(BPF_LINK_CREATE, attr)));
        if (!link) {
            unavailable_ = failure(("attach to cgroup " + cgroup.string()).c_str());
            links_.clear();
            return;
        }
        programs_.push_back(std::move(loaded));
        links_.push_back(std::move(link));
    }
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

std::optional<std::filesystem::path> SocketConnects::cgroupRoot() {
    // The first cgroup2 mount of this mount namespace (/sys/fs/cgroup, or
    // /sys/fs/cgroup/unified on a hybrid layout), from /proc/self/mounts.
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string device, where, type;
        if (!(fields >> device >> where >> type) || type != "cgroup2") continue;
        return std::filesystem::path(where);
    }
    return std::nullopt;
}

}  // namespace mirelane
