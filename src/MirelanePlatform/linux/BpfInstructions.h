#pragma once

#include <linux/bpf.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace mirelane::bpfcode {

// The bpf system call, as the kernel takes it (no library in between).
// The kernel's checker gives a program's load up (EAGAIN) when a signal is
// pending on the loading thread: on a busy machine that left a filter
// started without its hooks for its whole run. Signals wait while a
// program loads (delivered once it is done), and a load given up all the
// same (the kernel's own work for the thread, which cannot be held back)
// is made again.
inline long call(int command, bpf_attr& attr) {
    if (command != BPF_PROG_LOAD) return ::syscall(SYS_bpf, command, &attr, sizeof(attr));
    sigset_t all, before;
    ::sigfillset(&all);
    const bool held = ::pthread_sigmask(SIG_BLOCK, &all, &before) == 0;
    constexpr int kLoadAttempts = 10;
    long result = 0;
    int error = 0;
    for (int attempt = 0; attempt < kLoadAttempts; ++attempt) {
        result = ::syscall(SYS_bpf, command, &attr, sizeof(attr));
        error = errno;
        if (result >= 0 || error != EAGAIN) break;
    }
    if (held) ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return result;
}

// One instruction of a program written by hand (no compiler at run time).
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

}  // namespace mirelane::bpfcode
