#include "MirelanePlatform/linux/KernelFileTables.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/btf.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "MirelanePlatform/linux/BpfInstructions.h"
#include "MirelanePlatform/linux/ProcFs.h"

namespace mirelane {

namespace {

using bpfcode::instruction;
long bpf(int command, bpf_attr& attr) { return bpfcode::call(command, attr); }

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// The running kernel's type information: the ids of its types and the
// offsets of their members, as /sys/kernel/btf/vmlinux lists them.
class KernelTypes {
public:
    explicit KernelTypes(const std::string& text) : text_(text) {
        if (text_.size() < sizeof(btf_header)) return;
        btf_header header{};
        std::memcpy(&header, text_.data(), sizeof(header));
        if (header.magic != BTF_MAGIC || header.hdr_len > text_.size()) return;
        const std::size_t types = std::size_t{header.hdr_len} + header.type_off;
        const std::size_t strings = std::size_t{header.hdr_len} + header.str_off;
        if (types + header.type_len > text_.size() || strings + header.str_len > text_.size()) return;
        strings_ = std::string_view(text_).substr(strings, header.str_len);
        // Each type's place, by its id (from 1).
        places_.push_back(0);
        for (std::size_t at = types; at + sizeof(btf_type) <= types + header.type_len;) {
            btf_type type{};
            std::memcpy(&type, text_.data() + at, sizeof(type));
            places_.push_back(at);
            const std::size_t count = BTF_INFO_VLEN(type.info);
            std::size_t extra = 0;
            switch (BTF_INFO_KIND(type.info)) {
                case BTF_KIND_INT: extra = 4; break;
                case BTF_KIND_ARRAY: extra = sizeof(btf_array); break;
                case BTF_KIND_STRUCT:
                case BTF_KIND_UNION: extra = count * sizeof(btf_member); break;
                case BTF_KIND_ENUM: extra = count * sizeof(btf_enum); break;
                case BTF_KIND_FUNC_PROTO: extra = count * sizeof(btf_param); break;
                case BTF_KIND_VAR: extra = sizeof(btf_var); break;
                case BTF_KIND_DATASEC: extra = count * sizeof(btf_var_secinfo); break;
                case BTF_KIND_DECL_TAG: extra = 4; break;
                case 19:  // BTF_KIND_ENUM64: name, value low and high words
                    extra = count * 12;
                    break;
                case BTF_KIND_PTR:
                case BTF_KIND_FWD:
                case BTF_KIND_TYPEDEF:
                case BTF_KIND_VOLATILE:
                case BTF_KIND_CONST:
                case BTF_KIND_RESTRICT:
                case BTF_KIND_FUNC:
                case BTF_KIND_FLOAT:
                case BTF_KIND_TYPE_TAG: break;
                default:
                    // A kind this reading does not know: the types past it
                    // cannot be told apart.
                    places_.clear();
                    return;
            }
            at += sizeof(btf_type) + extra;
            if (at > types + header.type_len) {
                // A type that runs past the section: none can be trusted.
                places_.clear();
                return;
            }
        }
    }

    // The id of the first type of this kind and name (a structure with its
    // members, not a declaration); 0 when there is none.
    std::uint32_t find(std::uint32_t kind, std::string_view name) const {
        for (std::uint32_t id = 1; id < places_.size(); ++id) {
            const btf_type type = typeAt(id);
            if (BTF_INFO_KIND(type.info) != kind || nameAt(type.name_off) != name) continue;
            if ((kind == BTF_KIND_STRUCT || kind == BTF_KIND_UNION) && BTF_INFO_VLEN(type.info) == 0) continue;
            return id;
        }
        return 0;
    }
    // The byte offset of a member of the structure `id` (none for a bit
    // field or a name it does not have).
    std::optional<std::int16_t> memberOffset(std::uint32_t id, std::string_view member) const {
        if (id == 0 || id >= places_.size()) return std::nullopt;
        const btf_type type = typeAt(id);
        const bool bits = BTF_INFO_KFLAG(type.info);
        for (std::size_t i = 0; i < BTF_INFO_VLEN(type.info); ++i) {
            btf_member m{};
            std::memcpy(&m, text_.data() + places_[id] + sizeof(btf_type) + i * sizeof(btf_member), sizeof(m));
            if (nameAt(m.name_off) != member) continue;
            const std::uint32_t bit = bits ? BTF_MEMBER_BIT_OFFSET(m.offset) : m.offset;
            if (bit % 8 != 0 || bit / 8 > 0x7fff) return std::nullopt;
            return static_cast<std::int16_t>(bit / 8);
        }
        return std::nullopt;
    }

private:
    btf_type typeAt(std::uint32_t id) const {
        btf_type type{};
        std::memcpy(&type, text_.data() + places_[id], sizeof(type));
        return type;
    }
    std::string_view nameAt(std::uint32_t offset) const {
        if (offset >= strings_.size()) return {};
        const auto rest = strings_.substr(offset);
        return rest.substr(0, rest.find('\0'));
    }

    const std::string& text_;
    std::string_view strings_;
    std::vector<std::size_t> places_;
};

// The threads of the process `pid`, as /proc lists them (none once it has
// ended).
// Read with getdents64 into a buffer on the stack, not readdir's: a walk
// lists them before and after, and the listing was a third of what a
// browser's one walk costs.
std::vector<pid_t> threadsOf(pid_t pid) {
    std::vector<pid_t> out;
    char path[48];
    std::snprintf(path, sizeof(path), "/proc/%d/task", static_cast<int>(pid));
    const int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return out;
    alignas(8) char buffer[4096];
    // An entry's longest record: its header and a thread's number.
    constexpr long kLongestEntry = 32;
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof(buffer));
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            char* end = nullptr;
            const long thread = std::strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0' && thread > 0) out.push_back(static_cast<pid_t>(thread));
            at += entry->d_reclen;
        }
        // The kernel fills the buffer as far as entries remain: with room
        // left for two more, none does.
        if (n + 2 * kLongestEntry <= static_cast<long>(sizeof(buffer))) break;
    }
    ::close(dir);
    return out;
}

struct Offsets {
    std::int16_t fileInode, fileOps, inodeMode, inodeNumber, taskPid, fileReferences;
    // Where a socket's waiters are: the file's socket, the socket's wait
    // queue's list, and in each entry on it its function and its place in
    // the list; in a poll's entry, the file it holds and its wait entry.
    // None where the kernel's types lack them: waiters are then not counted.
    struct Waiters {
        std::int16_t filePrivate;
        std::int32_t queueInSocket;  // the list's head in the socket
        std::int32_t entryFunction, entryList, pollFile, pollWait;
        // A waiting task's entry names the task (its private data); the
        // task's table, and how many tasks share that table. None where
        // the kernel's types lack them: calls are then not counted.
        struct Calls {
            std::int32_t entryTask, taskTable, tableUsers, taskFlags;
        };
        std::optional<Calls> calls;
    };
    std::optional<Waiters> waiters;
    // Where the walk's first call finds the process's threads as the walk
    // begins: the walk's place in its iterator's session (meta), and in a
    // task its first thread, its table, its shared state and its place in
    // that state's list of threads. None where the kernel's types lack
    // them: the threads are then listed from /proc.
    struct Threads {
        std::int16_t metaNumber;
        std::int32_t taskLeader, taskTable, taskShared, taskInList, listInShared;
    };
    std::optional<Threads> threads;
};

// What the program writes for each descriptor it tells of.
struct Record {
    std::uint64_t value;  // a socket's inode; 0 for an io_uring; its operations while learning
    std::uint32_t descriptor;
    std::uint32_t thread;  // the thread whose table holds it
    // A socket's: the file's reference count as the kernel keeps it; how
    // many polls wait on it holding the file (~0: not counted); the
    // function of the first waiter on its queue (to learn a poll's by).
    std::uint64_t references;
    std::uint64_t waiters;
    std::uint64_t firstWaiter;
    // How many tasks wait on it inside a call on it (a connect, a send, a
    // receive) that share the walked table with others: each such call
    // holds a reference of its own.
    std::uint64_t calls;
};
constexpr std::uint64_t kNotCounted = ~std::uint64_t{0};
constexpr std::uint32_t kEndOfWalk = ~std::uint32_t{0};  // the descriptor of the end's record
// The descriptors of the records of the process's threads as the walk
// begins: one for each thread (its number in `thread`, `value` 1 when its
// table is its own, not the first thread's); then the listing's
// end (`value`: how many were listed, 0 when every thread shared the first
// thread's table and none was); or, instead of the end, word that they
// could not be listed whole.
constexpr std::uint32_t kThreadAtStart = kEndOfWalk - 1, kThreadsAtStart = kEndOfWalk - 2,
                        kThreadsUnlisted = kEndOfWalk - 3;
// The most threads looked at for a table other than the first thread's (the
// kernel follows a bounded loop's each turn, and each branch it may take, on
// its own, up to 8192 branches), and the most listed when one has one: each
// a record of the first call's output, which must fit in the iterator's
// buffer (32 KiB) with the first file's record. A process with more is
// walked again each time (its user's sockets are judged at the give-up).
constexpr std::int32_t kMostThreadsSought = 4096, kMostThreadsListed = 600;
static_assert((kMostThreadsListed + 2) * 48 < 32 * 1024);

// The configuration map's one value: the operations of an io_uring's file
// (0 while not known), whether the walk learns them (every file but a
// socket written with its operations), the function a poll's waiter runs,
// and the functions a task waiting inside a call on a socket runs (a
// stream's connect, send or receive; a datagram's receive) (each 0 while
// not known).
struct Config {
    std::uint64_t ringOperations;
    std::uint64_t learning;
    std::uint64_t pollWaiter;
    std::uint64_t streamCallWaiter;
    std::uint64_t datagramCallWaiter;
};

// A task's flags that mark an io_uring's worker (PF_IO_WORKER) and a kernel
// thread (PF_KTHREAD).
constexpr std::int32_t kWorkerOrKernelThread = 0x00000010 | 0x00200000;

// The most waiters followed on one socket's queue: a socket with more is
// written with its waiters not counted.
constexpr int kMostWaiters = 8;

// For each open file of the process walked (ctx: meta, task, fd, file,
// each 8 bytes):
//   if !file goto out;  inode = file->f_inode;  if !inode goto out
//   if (inode->i_mode & S_IFMT) == S_IFSOCK:
//     record = {inode->i_ino, fd, .references = file's count}
//     walk the socket's wait queue (at most kMostWaiters entries, each read
//     with probe_read_kernel): count the entries whose function is a
//     poll's and whose poll entry holds this file; and, as calls, those
//     whose function is a call's and whose task's table is the walked
//     task's, used by more than one task; the first entry's function too.
//     Read the count again after: changed, or the queue not read whole, the
//     waiters are not counted.
//   else:
//     config = lookup(configMap, 0);  if !config goto out
//     if config->learning: record = {file->f_op, fd}
//     else if config->ringOperations && file->f_op == config->ringOperations: record = {0, fd}
//     else goto out
//   record.thread = task ? task->pid : 0
//   seq_write(meta->seq, &record, sizeof record)
//   out: if this is the walk's first call (meta->seq_num == 0), its
//     task's threads as the walk begins (each read with probe_read_kernel
//     along task->signal->thread_head): when one has a table other than
//     task->group_leader's, a record of each (at most kMostThreadsListed;
//     whether its table is its own),
//     then the listing's end; when none has, the end alone; when they
//     cannot all be read, the word that they were not listed.
//   return 0
// Called with no file once the walk has ended: writes the end's record
// (descriptor ~0), which the read that ends the walk carries.
std::vector<bpf_insn> walker(const Offsets& at, int config) {
    constexpr std::uint8_t r0 = 0, r1 = 1, r2 = 2, r3 = 3, r6 = 6, r7 = 7, r8 = 8, r9 = 9, r10 = 10;
    // The record on the stack, and a word read by probe_read_kernel.
    constexpr std::int16_t kRecord = -56, kValue = kRecord, kDescriptor = kRecord + 8, kThread = kRecord + 12,
                           kReferences = kRecord + 16, kWaiters = kRecord + 24, kFirst = kRecord + 32,
                           kCalls = kRecord + 40;
    constexpr std::int16_t kWord = -64, kPollWaiter = -72, kKey = -76, kOps = -88, kStreamCall = -96,
                           kDatagramCall = -104, kOwnTable = -112, kTask = -120, kLeaderTable = -128, kOwnTables = -136;
    static_assert(sizeof(Record) == 48);
    std::vector<bpf_insn> p;
    std::map<std::string, std::size_t> labels;
    std::vector<std::pair<std::size_t, std::string>> jumps;
    const auto add = [&](bpf_insn insn) { p.push_back(insn); };
    const auto label = [&](const std::string& name) { labels[name] = p.size(); };
    const auto jump = [&](std::uint8_t op, std::uint8_t dst, std::uint8_t src, std::int32_t imm, const std::string& to,
                          bool registers = false) {
        jumps.emplace_back(p.size(), to);
        add(instruction(BPF_JMP | op | (registers ? BPF_X : BPF_K), dst, src, 0, imm));
    };
    const auto load = [&](std::uint8_t size, std::uint8_t dst, std::uint8_t src, std::int16_t offset) {
        add(instruction(BPF_LDX | BPF_MEM | size, dst, src, offset, 0));
    };
    const auto store = [&](std::uint8_t size, std::uint8_t dst, std::int16_t offset, std::uint8_t src) {
        add(instruction(BPF_STX | BPF_MEM | size, dst, src, offset, 0));
    };
    const auto zero = [&](std::uint8_t size, std::int16_t offset) {
        add(instruction(BPF_ST | BPF_MEM | size, r10, 0, offset, 0));
    };
    const auto move = [&](std::uint8_t dst, std::uint8_t src) { add(instruction(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0)); };
    const auto plus = [&](std::uint8_t dst, std::int32_t value) {
        add(instruction(BPF_ALU64 | BPF_ADD | BPF_K, dst, 0, 0, value));
    };
    const auto call = [&](std::int32_t helper) { add(instruction(BPF_JMP | BPF_CALL, 0, 0, 0, helper)); };
    // The word at `from` + offset into kWord (zero when it cannot be read).
    const auto readWordAnyway = [&](std::uint8_t from, std::int32_t offset) {
        move(r3, from);
        if (offset != 0) plus(r3, offset);
        move(r1, r10);
        plus(r1, kWord);
        add(instruction(BPF_ALU64 | BPF_MOV | BPF_K, r2, 0, 0, 8));
        call(BPF_FUNC_probe_read_kernel);
    };
    // The same, to `fail` when it cannot be read.
    const auto readWord = [&](std::uint8_t from, std::int32_t offset, const std::string& fail) {
        readWordAnyway(from, offset);
        jump(BPF_JNE, r0, 0, 0, fail);
    };
    // seq_write(meta->seq, &record, sizeof record)
    const auto writeRecord = [&] {
        load(BPF_DW, r1, r6, 0);  // meta
        load(BPF_DW, r1, r1, 0);  // meta->seq
        move(r2, r10);
        plus(r2, kRecord);
        add(instruction(BPF_ALU64 | BPF_MOV | BPF_K, r3, 0, 0, sizeof(Record)));
        call(BPF_FUNC_seq_write);
    };
    const auto lookupConfig = [&](const std::string& none) {
        zero(BPF_W, kKey);
        move(r2, r10);
        plus(r2, kKey);
        add(instruction(BPF_LD | BPF_DW | BPF_IMM, r1, BPF_PSEUDO_MAP_FD, 0, config));
        add(instruction(0, 0, 0, 0, 0));
        call(BPF_FUNC_map_lookup_elem);
        jump(BPF_JEQ, r0, 0, 0, none);
    };

    move(r6, r1);
    load(BPF_DW, r7, r6, 24);  // file
    jump(BPF_JEQ, r7, 0, 0, "end");
    load(BPF_DW, r8, r7, at.fileInode);  // inode
    jump(BPF_JEQ, r8, 0, 0, "out");
    load(BPF_H, r1, r8, at.inodeMode);
    add(instruction(BPF_ALU64 | BPF_AND | BPF_K, r1, 0, 0, 0xf000));
    jump(BPF_JNE, r1, 0, 0xc000, "notSocket");
    load(BPF_DW, r1, r8, at.inodeNumber);
    store(BPF_DW, r10, kValue, r1);
    load(BPF_DW, r1, r7, at.fileReferences);
    store(BPF_DW, r10, kReferences, r1);
    zero(BPF_DW, kFirst);
    zero(BPF_DW, kWaiters);
    zero(BPF_DW, kCalls);
    if (!at.waiters) {
        add(instruction(BPF_ALU64 | BPF_MOV | BPF_K, r1, 0, 0, -1));
        store(BPF_DW, r10, kWaiters, r1);
        jump(BPF_JA, 0, 0, 0, "emit");
    } else {
        const auto& w = *at.waiters;
        lookupConfig("uncounted");
        load(BPF_DW, r1, r0, 16);  // pollWaiter
        store(BPF_DW, r10, kPollWaiter, r1);
        load(BPF_DW, r1, r0, 24);  // streamCallWaiter
        store(BPF_DW, r10, kStreamCall, r1);
        load(BPF_DW, r1, r0, 32);  // datagramCallWaiter
        store(BPF_DW, r10, kDatagramCall, r1);
        // The walked task's table (none known: no call is counted).
        zero(BPF_DW, kOwnTable);
        if (w.calls) {
            load(BPF_DW, r1, r6, 8);  // task
            jump(BPF_JEQ, r1, 0, 0, "tableKnown");
            readWord(r1, w.calls->taskTable, "tableKnown");
            load(BPF_DW, r1, r10, kWord);
            store(BPF_DW, r10, kOwnTable, r1);
            label("tableKnown");
        }
        load(BPF_DW, r1, r7, w.filePrivate);  // the socket
        jump(BPF_JEQ, r1, 0, 0, "uncounted");
        move(r8, r1);
        plus(r8, w.queueInSocket);  // the queue's list head
        readWord(r8, 0, "uncounted");
        load(BPF_DW, r9, r10, kWord);  // its first entry
        jump(BPF_JEQ, r9, r8, 0, "recount", true);
        readWord(r9, w.entryFunction - w.entryList, "uncounted");
        load(BPF_DW, r1, r10, kWord);
        store(BPF_DW, r10, kFirst, r1);
        for (int i = 0; i < kMostWaiters; ++i) {
            const std::string next = "next" + std::to_string(i);
            jump(BPF_JEQ, r9, r8, 0, "recount", true);
            jump(BPF_JEQ, r9, 0, 0, "uncounted");
            readWord(r9, w.entryFunction - w.entryList, "uncounted");
            const std::string call = "call" + std::to_string(i), isCall = "isCall" + std::to_string(i);
            load(BPF_DW, r1, r10, kWord);
            load(BPF_DW, r2, r10, kPollWaiter);
            jump(BPF_JEQ, r2, 0, 0, call);
            jump(BPF_JNE, r1, r2, 0, call, true);
            readWord(r9, w.pollFile - w.pollWait - w.entryList, "uncounted");
            load(BPF_DW, r1, r10, kWord);
            jump(BPF_JNE, r1, r7, 0, next, true);
            load(BPF_DW, r1, r10, kWaiters);
            plus(r1, 1);
            store(BPF_DW, r10, kWaiters, r1);
            jump(BPF_JA, 0, 0, 0, next);
            // A task waiting inside a call on the socket holds the file it
            // took for the call, unless its table was its alone as the call
            // began (the kernel takes no reference then). Counted only where
            // its table is the walked one and shared now: nobody but a task
            // using a table can share it with another, and this task has been
            // inside the call since, so it was shared as the call began. A
            // task of another table (another process's, or a thread's own)
            // is a holder of its own, and counts as one.
            label(call);
            if (w.calls) {
                load(BPF_DW, r1, r10, kWord);  // the entry's function, still
                load(BPF_DW, r2, r10, kStreamCall);
                jump(BPF_JEQ, r2, 0, 0, "datagram" + std::to_string(i));
                jump(BPF_JEQ, r1, r2, 0, isCall, true);
                label("datagram" + std::to_string(i));
                load(BPF_DW, r2, r10, kDatagramCall);
                jump(BPF_JEQ, r2, 0, 0, next);
                jump(BPF_JNE, r1, r2, 0, next, true);
                label(isCall);
                load(BPF_DW, r1, r10, kOwnTable);
                jump(BPF_JEQ, r1, 0, 0, next);
                readWord(r9, w.calls->entryTask - w.entryList, "uncounted");
                load(BPF_DW, r1, r10, kWord);  // the task
                jump(BPF_JEQ, r1, 0, 0, next);
                store(BPF_DW, r10, kTask, r1);
                // Not an io_uring's worker (or a kernel thread): it runs a
                // request, whose file on a ring's registered list is taken
                // with no reference of its own.
                readWord(r1, w.calls->taskFlags, "uncounted");
                load(BPF_DW, r1, r10, kWord);
                add(instruction(BPF_ALU64 | BPF_AND | BPF_K, r1, 0, 0, kWorkerOrKernelThread));
                jump(BPF_JNE, r1, 0, 0, next);
                load(BPF_DW, r1, r10, kTask);
                readWord(r1, w.calls->taskTable, "uncounted");
                load(BPF_DW, r1, r10, kWord);  // its table
                load(BPF_DW, r2, r10, kOwnTable);
                jump(BPF_JNE, r1, r2, 0, next, true);
                readWord(r1, w.calls->tableUsers, "uncounted");
                load(BPF_DW, r1, r10, kWord);
                add(instruction(BPF_ALU | BPF_MOV | BPF_X, r1, r1, 0, 0));  // its 32 bits
                jump(BPF_JLE, r1, 0, 1, next);
                load(BPF_DW, r1, r10, kCalls);
                plus(r1, 1);
                store(BPF_DW, r10, kCalls, r1);
            }
            label(next);
            readWord(r9, 0, "uncounted");  // the list's next
            load(BPF_DW, r9, r10, kWord);
        }
        jump(BPF_JNE, r9, r8, 0, "uncounted", true);
        label("recount");
        load(BPF_DW, r1, r7, at.fileReferences);
        load(BPF_DW, r2, r10, kReferences);
        jump(BPF_JEQ, r1, r2, 0, "emit", true);
        label("uncounted");
        add(instruction(BPF_ALU64 | BPF_MOV | BPF_K, r1, 0, 0, -1));
        store(BPF_DW, r10, kWaiters, r1);
        zero(BPF_DW, kCalls);
        jump(BPF_JA, 0, 0, 0, "emit");
    }

    label("notSocket");
    zero(BPF_DW, kReferences);
    zero(BPF_DW, kWaiters);
    zero(BPF_DW, kFirst);
    zero(BPF_DW, kCalls);
    load(BPF_DW, r1, r7, at.fileOps);
    store(BPF_DW, r10, kOps, r1);
    lookupConfig("out");
    load(BPF_DW, r1, r10, kOps);  // f_op
    load(BPF_DW, r2, r0, 8);      // learning
    jump(BPF_JNE, r2, 0, 0, "learned");
    load(BPF_DW, r2, r0, 0);  // ringOperations
    jump(BPF_JEQ, r2, 0, 0, "out");
    jump(BPF_JNE, r1, r2, 0, "out", true);
    add(instruction(BPF_ALU64 | BPF_MOV | BPF_K, r1, 0, 0, 0));
    label("learned");
    store(BPF_DW, r10, kValue, r1);

    label("emit");
    load(BPF_DW, r1, r6, 16);  // fd
    store(BPF_W, r10, kDescriptor, r1);
    zero(BPF_W, kThread);
    load(BPF_DW, r1, r6, 8);  // task
    add(instruction(BPF_JMP | BPF_JEQ | BPF_K, r1, 0, 2, 0));
    load(BPF_W, r1, r1, at.taskPid);
    store(BPF_W, r10, kThread, r1);
    writeRecord();
    jump(BPF_JA, 0, 0, 0, "out");

    // A record of the walk's own (no descriptor's): its value and thread
    // from registers (r0: none).
    const auto writeMark = [&](std::uint32_t descriptor, std::uint8_t value, std::uint8_t thread) {
        if (value == r0) {
            zero(BPF_DW, kValue);
        } else {
            store(BPF_DW, r10, kValue, value);
        }
        add(instruction(BPF_ST | BPF_MEM | BPF_W, r10, 0, kDescriptor, static_cast<std::int32_t>(descriptor)));
        if (thread == r0) {
            zero(BPF_W, kThread);
        } else {
            store(BPF_W, r10, kThread, thread);
        }
        zero(BPF_DW, kReferences);
        zero(BPF_DW, kWaiters);
        zero(BPF_DW, kFirst);
        zero(BPF_DW, kCalls);
        writeRecord();
    };

    // No file: the walk has ended, and this call's record comes with the
    // read that ends it (no second read to learn so).
    label("end");
    writeMark(kEndOfWalk, r0, r0);
    jump(BPF_JA, 0, 0, 0, "exit");

    label("out");
    if (at.threads) {
        // The process's threads as the walk begins, told by its first
        // call: a listing of /proc ends early where a thread ends while it
        // is listed, and a thread it missed could not be told from one
        // that was never there. Read here in one go along the kernel's own
        // list (a thread that ends meanwhile is passed over, not stopped
        // at).
        const auto& t = *at.threads;
        load(BPF_DW, r1, r6, 8);  // task
        jump(BPF_JEQ, r1, 0, 0, "exit");
        load(BPF_DW, r2, r6, 0);  // meta
        load(BPF_DW, r2, r2, t.metaNumber);
        jump(BPF_JNE, r2, 0, 0, "exit");
        move(r7, r1);
        readWord(r7, t.taskLeader, "unlisted");
        load(BPF_DW, r1, r10, kWord);
        readWord(r1, t.taskTable, "unlisted");
        load(BPF_DW, r1, r10, kWord);
        store(BPF_DW, r10, kLeaderTable, r1);
        readWord(r7, t.taskShared, "unlisted");
        load(BPF_DW, r8, r10, kWord);
        plus(r8, t.listInShared);  // the list's head
        // Is any table not the first thread's? (A thread that has let its
        // table go, ending, has none.) Worked out without a branch for
        // each thread: the kernel follows each branch of a bounded loop on
        // its own, and stops at 8192 of them.
        // On along the list (r9) to the loop at `again`, counted in r7: not
        // past `most` threads.
        const auto nextThread = [&](std::int32_t most, const std::string& again) {
            readWordAnyway(r9, 0);
            load(BPF_DW, r9, r10, kWord);
            plus(r7, 1);
            jump(BPF_JLT, r7, 0, most, again);
            jump(BPF_JA, 0, 0, 0, "unlisted");
        };
        const auto alu = [&](std::uint8_t op, std::uint8_t dst, std::uint8_t src) {
            add(instruction(BPF_ALU64 | op | BPF_X, dst, src, 0, 0));
        };
        // dst = dst != 0, by way of `spare`.
        const auto nonZero = [&](std::uint8_t dst, std::uint8_t spare) {
            move(spare, dst);
            add(instruction(BPF_ALU64 | BPF_NEG, spare, 0, 0, 0));
            alu(BPF_OR, dst, spare);
            add(instruction(BPF_ALU64 | BPF_RSH | BPF_K, dst, 0, 0, 63));
        };
        // r2 = whether the thread at r9 has a table of its own (1 or 0).
        const auto ownTable = [&] {
            readWordAnyway(r9, t.taskTable - t.taskInList);
            load(BPF_DW, r1, r10, kWord);
            load(BPF_DW, r2, r10, kLeaderTable);
            alu(BPF_XOR, r2, r1);
            nonZero(r2, r3);
            nonZero(r1, r3);
            alu(BPF_AND, r2, r1);
        };
        readWord(r8, 0, "unlisted");
        load(BPF_DW, r9, r10, kWord);
        zero(BPF_DW, kOwnTables);
        add(instruction(BPF_ALU64 | BPF_MOV | BPF_K, r7, 0, 0, 0));
        label("seek");
        jump(BPF_JEQ, r9, r8, 0, "sought", true);
        ownTable();
        load(BPF_DW, r1, r10, kOwnTables);
        alu(BPF_OR, r1, r2);
        store(BPF_DW, r10, kOwnTables, r1);
        nextThread(kMostThreadsSought, "seek");
        label("sought");
        load(BPF_DW, r1, r10, kOwnTables);
        jump(BPF_JNE, r1, 0, 0, "list");
        writeMark(kThreadsAtStart, r0, r0);
        jump(BPF_JA, 0, 0, 0, "exit");
        // One has: every thread is listed (one whose number cannot be read
        // as 0, which no thread has).
        label("list");
        readWord(r8, 0, "unlisted");
        load(BPF_DW, r9, r10, kWord);
        add(instruction(BPF_ALU64 | BPF_MOV | BPF_K, r7, 0, 0, 0));
        label("listNext");
        jump(BPF_JEQ, r9, r8, 0, "listed", true);
        ownTable();
        store(BPF_DW, r10, kOwnTable, r2);
        readWordAnyway(r9, at.taskPid - t.taskInList);
        load(BPF_W, r1, r10, kWord);
        load(BPF_DW, r2, r10, kOwnTable);
        writeMark(kThreadAtStart, r2, r1);
        nextThread(kMostThreadsListed, "listNext");
        label("listed");
        writeMark(kThreadsAtStart, r7, r0);
        jump(BPF_JA, 0, 0, 0, "exit");
        label("unlisted");
        writeMark(kThreadsUnlisted, r0, r0);
    }
    label("exit");
    add(instruction(BPF_ALU64 | BPF_MOV | BPF_K, r0, 0, 0, 0));
    add(instruction(BPF_JMP | BPF_EXIT, 0, 0, 0, 0));
    for (const auto& [at, to] : jumps)
        p[at].off = static_cast<std::int16_t>(static_cast<std::ptrdiff_t>(labels.at(to)) - static_cast<std::ptrdiff_t>(at) - 1);
    return p;
}

}  // namespace

KernelFileTables::KernelFileTables() : KernelFileTables(OwnTables::asTheKernelWalks) {}

KernelFileTables::KernelFileTables(OwnTables ownTables) {
    std::string text;
    {
        files::UniqueFd file(::open("/sys/kernel/btf/vmlinux", O_RDONLY | O_CLOEXEC));
        if (!file) {
            unavailable_ = failure("the kernel's type information (/sys/kernel/btf/vmlinux)");
            return;
        }
        char buffer[1 << 16];
        for (ssize_t n; (n = ::read(file.get(), buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    }
    const KernelTypes types(text);
    const std::uint32_t target = types.find(BTF_KIND_FUNC, "bpf_iter_task_file");
    const std::uint32_t file = types.find(BTF_KIND_STRUCT, "file");
    const std::uint32_t inode = types.find(BTF_KIND_STRUCT, "inode");
    const auto fileInode = types.memberOffset(file, "f_inode");
    const auto fileOps = types.memberOffset(file, "f_op");
    const auto inodeMode = types.memberOffset(inode, "i_mode");
    const auto inodeNumber = types.memberOffset(inode, "i_ino");
    const auto taskPid = types.memberOffset(types.find(BTF_KIND_STRUCT, "task_struct"), "pid");
    // A file's references: a plain count before Linux 6.13, then a count
    // kept one below (0 for one reference).
    auto fileReferences = types.memberOffset(file, "f_count");
    if (!fileReferences) {
        fileReferences = types.memberOffset(file, "f_ref");
        countsFromZero_ = true;
    }
    if (!target || !fileInode || !fileOps || !inodeMode || !inodeNumber || !taskPid || !fileReferences) {
        unavailable_ = "the kernel's type information lacks the file walk or its structures";
        return;
    }

    bpf_attr attr{};
    attr.map_type = BPF_MAP_TYPE_ARRAY;
    attr.key_size = sizeof(std::uint32_t);
    attr.value_size = sizeof(Config);
    attr.max_entries = 1;
    config_.reset(static_cast<int>(bpf(BPF_MAP_CREATE, attr)));
    if (!config_) {
        unavailable_ = failure("BPF map");
        return;
    }
    Offsets offsets{*fileInode, *fileOps, *inodeMode, *inodeNumber, *taskPid, *fileReferences, std::nullopt};
    // A socket's waiters: a file's socket is its private data; the socket's
    // wait queue is a list of wait entries, a poll's entry wrapped in the
    // poll's own (which names the file it holds).
    {
        const std::uint32_t socket = types.find(BTF_KIND_STRUCT, "socket");
        const auto filePrivate = types.memberOffset(file, "private_data");
        const auto queue = types.memberOffset(socket, "wq");
        const auto wait = types.memberOffset(types.find(BTF_KIND_STRUCT, "socket_wq"), "wait");
        const auto head = types.memberOffset(types.find(BTF_KIND_STRUCT, "wait_queue_head"), "head");
        const std::uint32_t entry = types.find(BTF_KIND_STRUCT, "wait_queue_entry");
        const auto function = types.memberOffset(entry, "func");
        const auto list = types.memberOffset(entry, "entry");
        const std::uint32_t poll = types.find(BTF_KIND_STRUCT, "poll_table_entry");
        const auto pollFile = types.memberOffset(poll, "filp");
        const auto pollWait = types.memberOffset(poll, "wait");
        if (filePrivate && queue && wait && head && function && list && pollFile && pollWait)
            offsets.waiters = Offsets::Waiters{*filePrivate, *queue + *wait + *head, *function, *list, *pollFile,
                                               *pollWait, std::nullopt};
        const auto entryTask = types.memberOffset(entry, "private");
        const auto taskTable = types.memberOffset(types.find(BTF_KIND_STRUCT, "task_struct"), "files");
        const auto tableUsers = types.memberOffset(types.find(BTF_KIND_STRUCT, "files_struct"), "count");
        const auto taskFlags = types.memberOffset(types.find(BTF_KIND_STRUCT, "task_struct"), "flags");
        if (offsets.waiters && entryTask && taskTable && tableUsers && taskFlags)
            offsets.waiters->calls = Offsets::Waiters::Calls{*entryTask, *taskTable, *tableUsers, *taskFlags};
    }
    {
        const std::uint32_t task = types.find(BTF_KIND_STRUCT, "task_struct");
        const auto metaNumber = types.memberOffset(types.find(BTF_KIND_STRUCT, "bpf_iter_meta"), "seq_num");
        const auto taskLeader = types.memberOffset(task, "group_leader");
        const auto taskTable = types.memberOffset(task, "files");
        const auto taskShared = types.memberOffset(task, "signal");
        const auto taskInList = types.memberOffset(task, "thread_node");
        const auto listInShared = types.memberOffset(types.find(BTF_KIND_STRUCT, "signal_struct"), "thread_head");
        if (metaNumber && taskLeader && taskTable && taskShared && taskInList && listInShared)
            offsets.threads = Offsets::Threads{*metaNumber, *taskLeader, *taskTable, *taskShared, *taskInList, *listInShared};
    }
    const auto load = [&](const Offsets& with) {
        const auto program = walker(with, config_.get());
        bpf_attr load{};
        load.prog_type = BPF_PROG_TYPE_TRACING;
        load.expected_attach_type = BPF_TRACE_ITER;
        load.attach_btf_id = target;
        load.insns = reinterpret_cast<std::uint64_t>(program.data());
        load.insn_cnt = static_cast<std::uint32_t>(program.size());
        load.license = reinterpret_cast<std::uint64_t>("GPL");
        return files::UniqueFd(static_cast<int>(bpf(BPF_PROG_LOAD, load)));
    };
    // The walks that list the process's threads run a program of their
    // own: the walk on a connection's reading thread lists none, and
    // should not pay for the listing at its first call.
    const std::optional<Offsets::Threads> threads = offsets.threads;
    offsets.threads.reset();
    program_ = load(offsets);
    if (!program_ && offsets.waiters && offsets.waiters->calls) {
        // The kernel refuses to follow a waiter to its task: walked with
        // polls counted, calls not.
        offsets.waiters->calls.reset();
        program_ = load(offsets);
    }
    if (!program_ && offsets.waiters) {
        // The kernel refuses to read a socket's waiters (a kernel locked
        // down against reading its memory): walked without them.
        offsets.waiters.reset();
        program_ = load(offsets);
    }
    if (!program_) {
        unavailable_ = failure("BPF file walk program");
        return;
    }
    if (threads) {
        // A kernel that refuses to follow a task's threads: they are listed
        // from /proc instead.
        Offsets listing = offsets;
        listing.threads = threads;
        listing_ = load(listing);
        threadsInKernel_ = static_cast<bool>(listing_);
    }

    // An io_uring's file is told by its operations, learned from a ring of
    // our own: a walk of this process writes each file's.
    io_uring_params parameters{};
    files::UniqueFd ringFd(static_cast<int>(::syscall(SYS_io_uring_setup, 1, &parameters)));
    if (!ringFd) {
        // None is looked for only where nobody can make a ring (no io_uring
        // in the kernel, or turned off for all).
        const int error = errno;
        std::string disabled;
        if (files::UniqueFd setting(::open("/proc/sys/kernel/io_uring_disabled", O_RDONLY | O_CLOEXEC)); setting) {
            char c = 0;
            if (::read(setting.get(), &c, 1) == 1) disabled = c;
        }
        if (error != ENOSYS && disabled != "2") {
            errno = error;
            unavailable_ = failure("an io_uring to learn its files by");
            program_.reset();
            return;
        }
    }
    auto setConfig = [&](const Config& value) {
        std::uint32_t key = 0;
        bpf_attr update{};
        update.map_fd = static_cast<std::uint32_t>(config_.get());
        update.key = reinterpret_cast<std::uint64_t>(&key);
        update.value = reinterpret_cast<std::uint64_t>(&value);
        update.flags = BPF_ANY;
        return bpf(BPF_MAP_UPDATE_ELEM, update) == 0;
    };
    // A waiter is told by its function, learned from a wait of our own: a
    // thread waits on a socket while the walk writes the first waiter's
    // function of each socket, until it is there; then the thread is woken.
    std::optional<Walk> learning;
    const auto learnWaiter = [&](int socket, const std::function<void()>& wait, const std::function<void()>& wake) {
        std::uint64_t function = 0;
        struct stat waited {};
        if (::fstat(socket, &waited) != 0) return function;
        // A wait that ends at once (a kernel that refuses it) is not
        // waited for.
        std::atomic<bool> returned{false};
        std::thread waiter([&] {
            wait();
            returned = true;
        });
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (function == 0 && !returned && std::chrono::steady_clock::now() < giveUp) {
            if (!setConfig({0, 1, 0, 0, 0})) break;
            learning = walk(::getpid());
            if (!learning || !learning->readOn(giveUp)) break;
            for (const auto& entry : learning->entries)
                if (entry.socket == waited.st_ino) function = entry.firstWaiter;
            if (function == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        wake();
        waiter.join();
        return function;
    };
    // A poll's, on one end of a pair of sockets.
    std::uint64_t pollWaiter = 0;
    if (offsets.waiters) {
        int pair[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
            pollWaiter = learnWaiter(
                pair[0],
                [&] {
                    pollfd wanted{pair[0], POLLIN, 0};
                    (void)::poll(&wanted, 1, 5000);
                },
                [&] { (void)!::write(pair[1], "x", 1); });
            ::close(pair[0]);
            ::close(pair[1]);
        }
    }
    // A call's: a datagram socket's receive, and a stream's receive on a
    // connection (a stream's connect and send wait the same way). No packet
    // is sent: the connection is put in place by the kernel's repair mode,
    // the waits end by shutting the sockets' receiving down, and the
    // connection is put back in repair mode before it is closed. (The
    // loopback is no way to it: the filter's own queue holds root's packets
    // until it reads.)
    std::uint64_t streamCallWaiter = 0, datagramCallWaiter = 0;
    if (offsets.waiters && offsets.waiters->calls) {
        const auto receiveOn = [&](int socket) {
            return learnWaiter(
                socket,
                [socket] {
                    char byte = 0;
                    (void)::recv(socket, &byte, 1, 0);
                },
                [socket] { (void)::shutdown(socket, SHUT_RD); });
        };
        if (files::UniqueFd datagram(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); datagram)
            datagramCallWaiter = receiveOn(datagram.get());
        constexpr int kRepairOn = 1, kRepairOffWithoutProbe = -1;
        files::UniqueFd stream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(9);
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (stream && ::setsockopt(stream.get(), IPPROTO_TCP, TCP_REPAIR, &kRepairOn, sizeof(int)) == 0) {
            if (::connect(stream.get(), reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) == 0 &&
                ::setsockopt(stream.get(), IPPROTO_TCP, TCP_REPAIR, &kRepairOffWithoutProbe, sizeof(int)) == 0)
                streamCallWaiter = receiveOn(stream.get());
            (void)::setsockopt(stream.get(), IPPROTO_TCP, TCP_REPAIR, &kRepairOn, sizeof(int));
        }
    }
    if (!learning && setConfig({0, 1, 0, 0, 0})) learning = walk(::getpid());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    if (!learning || (!learning->ended() && !learning->readOn(until))) {
        unavailable_ = failure("a walk of the filter's own files");
        program_.reset();
        return;
    }
    std::uint64_t operations = 0;
    for (const auto& entry : learning->entries) {
        // A kernel before 6.1 takes the pid given and walks every process
        // all the same: a walk that tells of another process's files is of
        // no use. (A thread of this process that has ended since is no
        // other's.)
        const std::string thread = std::to_string(entry.thread);
        if (entry.thread <= 0 || (::access(("/proc/" + thread).c_str(), F_OK) == 0 &&
                                  ::access(("/proc/self/task/" + thread).c_str(), F_OK) != 0)) {
            unavailable_ = "the kernel cannot walk one process's files alone (Linux 6.1 or later)";
            program_.reset();
            return;
        }
        if (ringFd && entry.descriptor == ringFd.get()) operations = entry.socket;
    }
    if ((ringFd && operations == 0) ||
        !setConfig({operations, 0, pollWaiter, streamCallWaiter, datagramCallWaiter})) {
        unavailable_ = "an io_uring's file could not be told by the file walk";
        program_.reset();
        return;
    }
    if (threadsInKernel_)
        ownTablesByThread_ = ownTables == OwnTables::eachByItsThread || passesOverOwnTables();
}

// Two threads of our own, one sharing our table and, after it in the list
// of threads, one with a table of its own that holds a socket: whether a
// walk of this process passes over that socket. Where it cannot be told,
// it is taken to (walking such tables one by one costs only where a
// process has one).
bool KernelFileTables::passesOverOwnTables() const {
    std::mutex mutex;
    std::condition_variable changed;
    enum class Stage { starting, ready, failed, done } stage = Stage::starting;
    pid_t ownThread = 0;
    ino_t socket = 0;
    const auto waitFor = [&](auto&& until) {
        std::unique_lock lock(mutex);
        changed.wait(lock, until);
    };
    const auto set = [&](Stage to) {
        {
            std::lock_guard lock(mutex);
            stage = to;
        }
        changed.notify_all();
    };
    std::thread sharing([&] { waitFor([&] { return stage == Stage::done; }); });
    std::thread own([&] {
        int pair[2] = {-1, -1};
        struct stat made {};
        if (::unshare(CLONE_FILES) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 ||
            ::fstat(pair[0], &made) != 0) {
            set(Stage::failed);
        } else {
            {
                std::lock_guard lock(mutex);
                ownThread = static_cast<pid_t>(::syscall(SYS_gettid));
                socket = made.st_ino;
            }
            set(Stage::ready);
            waitFor([&] { return stage == Stage::done; });
        }
        if (pair[0] >= 0) ::close(pair[0]);
        if (pair[1] >= 0) ::close(pair[1]);
    });
    waitFor([&] { return stage != Stage::starting; });
    bool passesOver = true;
    if (stage == Stage::ready) {
        const auto link = linkFor(::getpid());
        auto walk = walkBy(link.get(), ::getpid());
        if (walk && walk->readOn(std::chrono::steady_clock::now() + std::chrono::seconds(1)))
            passesOver = std::ranges::none_of(walk->entries, [&](const Entry& entry) {
                return entry.thread == ownThread && entry.socket == socket;
            });
    }
    set(Stage::done);
    own.join();
    sharing.join();
    return passesOver;
}

KernelFileTables::~KernelFileTables() = default;

const KernelFileTables& KernelFileTables::shared() {
    // Never destroyed: searcher threads may still walk while the process
    // ends.
    static const KernelFileTables* tables = new KernelFileTables();
    return *tables;
}

namespace {

files::UniqueFd iterLink(const bpf_iter_link_info& info, int program) {
    bpf_attr attr{};
    attr.link_create.prog_fd = static_cast<std::uint32_t>(program);
    attr.link_create.attach_type = BPF_TRACE_ITER;
    attr.link_create.iter_info = reinterpret_cast<std::uint64_t>(&info);
    attr.link_create.iter_info_len = sizeof(info);
    return files::UniqueFd(static_cast<int>(bpf(BPF_LINK_CREATE, attr)));
}

}  // namespace

files::UniqueFd KernelFileTables::linkFor(pid_t pid) const { return linkFor(pid, program_.get()); }

files::UniqueFd KernelFileTables::linkFor(pid_t pid, int program) const {
    if (!program_) return {};
    bpf_iter_link_info info{};
    info.task.pid = static_cast<std::uint32_t>(pid);
    return iterLink(info, program);
}


std::optional<KernelFileTables::Walk> KernelFileTables::walk(pid_t pid) const {
    if (!program_) return std::nullopt;
    Walk out;
    out.pid_ = pid;
    out.countsFromZero_ = countsFromZero_;
    out.threadsInKernel_ = threadsInKernel_;
    if (threadsInKernel_ && ownTablesByThread_) out.program_ = program_.get();
    if (!threadsInKernel_) out.threads_ = threadsOf(pid);
    out.link_ = linkFor(pid, threadsInKernel_ ? listing_.get() : program_.get());
    if (!out.link_) return std::nullopt;
    bpf_attr attr{};
    attr.iter_create.link_fd = static_cast<std::uint32_t>(out.link_.get());
    out.iterator_.reset(static_cast<int>(bpf(BPF_ITER_CREATE, attr)));
    if (!out.iterator_) return std::nullopt;
    return out;
}

std::optional<KernelFileTables::Walk> KernelFileTables::walkBy(int link, pid_t pid) const {
    if (!program_ || link < 0) return std::nullopt;
    Walk out;
    out.pid_ = pid;
    out.countsFromZero_ = countsFromZero_;
    out.listsThreads_ = false;
    bpf_attr attr{};
    attr.iter_create.link_fd = static_cast<std::uint32_t>(link);
    out.iterator_.reset(static_cast<int>(bpf(BPF_ITER_CREATE, attr)));
    if (!out.iterator_) return std::nullopt;
    return out;
}

// Whether every table the process has now is its first thread's, that
// thread still there: then the walk, which read that table through the
// first thread from start to end, missed none whatever threads ended
// meanwhile (a thread that shares the table is never walked on its own, and
// a table of its own that a thread ended with is gone with it, since no
// thread of the process holds it now). A game's workers coming and going
// while its large table is walked do not throw the walk away. A thread that
// made a table of its own never shares the first one again.
bool KernelFileTables::Walk::onlyTheFirstThreadsTable(const std::vector<pid_t>& threads) const {
    if (std::ranges::find(threads, pid_) == threads.end()) return false;
    return std::ranges::all_of(threads, [&](pid_t thread) {
        return thread == pid_ || procfs::sameTable(pid_, thread).value_or(false);
    });
}

bool KernelFileTables::Walk::readOn(std::chrono::steady_clock::time_point until) {
    return readOn([until] { return std::chrono::steady_clock::now() >= until; });
}

bool KernelFileTables::Walk::readOn(const std::function<bool()>& spent) {
    if (ended_ || failed_) return ended_;
    const auto end = [&] {
        ended_ = true;
        iterator_.reset();
        link_.reset();
        if (!listsThreads_) return true;
        if (threadsInKernel_) {
            // Each thread there as the walk began is still there (tgkill
            // finds a thread by its number within its process): none ended
            // while the walk was at it, which is what stops a walk early,
            // so the walk went on to the last. Not needed when every thread
            // shared the first one's table as the walk began: that table
            // was walked whole through the first thread, and any other
            // table is newer than the walk.
            const auto there = [&](pid_t thread) {
                return ::syscall(SYS_tgkill, pid_, thread, 0) == 0 || errno == EPERM;
            };
            switch (startThreads_) {
                case StartThreads::none: lostThread_ = false; break;  // no table was walked
                case StartThreads::firstTableOnly: lostThread_ = !there(pid_); break;
                case StartThreads::listed: lostThread_ = !std::ranges::all_of(threads_, there); break;
                case StartThreads::unlisted: lostThread_ = true; break;
            }
            return true;
        }
        const auto now = threadsOf(pid_);
        lostThread_ = std::ranges::any_of(
                          threads_, [&](pid_t thread) { return std::ranges::find(now, thread) == now.end(); }) &&
                      !onlyTheFirstThreadsTable(now);
        return true;
    };
    std::uint8_t buffer[64 * 1024];
    do {
        const ssize_t n = ::read(iterator_.get(), buffer, sizeof(buffer));
        if (n == 0) {
            if (nextOwnTable()) continue;
            return end();
        }
        if (n < 0) {
            // EAGAIN: a million files were walked with nothing to write;
            // the walk goes on from there at the next read.
            if (errno == EAGAIN || errno == EINTR) continue;
            failed_ = true;
            return false;
        }
        partial_.insert(partial_.end(), buffer, buffer + n);
        std::size_t used = 0;
        bool endSeen = false;
        for (; !endSeen && used + sizeof(Record) <= partial_.size(); used += sizeof(Record)) {
            Record record{};
            std::memcpy(&record, partial_.data() + used, sizeof(record));
            if (record.descriptor == kEndOfWalk) {
                endSeen = true;
                continue;
            }
            if (record.descriptor == kThreadAtStart) {
                threads_.push_back(static_cast<pid_t>(record.thread));
                if (record.value != 0) ownTables_.push_back(static_cast<pid_t>(record.thread));
                continue;
            }
            if (record.descriptor == kThreadsAtStart) {
                startThreads_ = record.value == 0 ? StartThreads::firstTableOnly : StartThreads::listed;
                continue;
            }
            if (record.descriptor == kThreadsUnlisted) {
                startThreads_ = StartThreads::unlisted;
                continue;
            }
            // The walk holds a reference of its own to the file it is at.
            // A count past any real one (a file being let go) tells nothing.
            const std::uint64_t others = countsFromZero_ ? record.references : record.references - 1;
            Entry entry{static_cast<int>(record.descriptor), record.value, static_cast<pid_t>(record.thread)};
            if (record.value != 0 && others < (std::uint64_t{1} << 40)) entry.references = static_cast<std::int64_t>(others);
            if (record.value != 0 && record.waiters != kNotCounted && record.waiters <= kMostWaiters)
                entry.waiters = static_cast<int>(record.waiters);
            if (record.value != 0 && record.waiters != kNotCounted && record.calls <= kMostWaiters)
                entry.calls = static_cast<int>(record.calls);
            entry.firstWaiter = record.firstWaiter;
            // Read again by its thread after the process's walk.
            if (program_ >= 0 && ownTablesWalked_ == 0 && std::ranges::find(ownTables_, entry.thread) != ownTables_.end())
                continue;
            entries.push_back(entry);
        }
        partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(used));
        if (endSeen) {
            if (nextOwnTable()) continue;
            return end();
        }
    } while (!spent());
    return false;
}

// Where the kernel's walk of a process's threads passes over the thread
// after one that shares the first thread's table (Linux before 6.6), the
// table of each thread that had one of its own as the walk began is walked
// by that thread alone, after the process's walk (what that walk told of
// such a thread, if anything, is left for it): a socket a thread keeps in
// its own table is found however the threads lie. A thread that ends first
// is gone with its table, or is told by its absence at the end (the walk is
// made again).
bool KernelFileTables::Walk::nextOwnTable() {
    if (program_ < 0 || startThreads_ != StartThreads::listed) return false;
    while (ownTablesWalked_ < ownTables_.size()) {
        bpf_iter_link_info info{};
        info.task.tid = static_cast<std::uint32_t>(ownTables_[ownTablesWalked_++]);
        auto link = iterLink(info, program_);
        if (!link) continue;
        bpf_attr attr{};
        attr.iter_create.link_fd = static_cast<std::uint32_t>(link.get());
        files::UniqueFd iterator(static_cast<int>(bpf(BPF_ITER_CREATE, attr)));
        if (!iterator) continue;
        link_ = std::move(link);
        iterator_ = std::move(iterator);
        partial_.clear();
        return true;
    }
    return false;
}

}  // namespace mirelane
