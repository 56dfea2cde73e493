/*
 * Builds a nine-instruction seccomp BPF program and installs it for the whole process. The program
 * allows any call made under another architecture and any other system call number. Otherwise it
 * compares the low 32 bits of argument `arg` with `value`, and on a match returns
 * SECCOMP_RET_ERRNO with `error` masked to the data bits.
 */
#include "RefuseSyscall.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

namespace pellix::test {

bool refuseSyscall(long syscall, unsigned arg, std::uint32_t value, ArgMatch match, int error) {
#if defined(__x86_64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    // seccomp_data holds six arguments, so only 0 to 5 can be tested.
    if (arg >= 6) return false;
    // JEQ asks for an exact match; JSET jumps when value & argument is nonzero.
    const auto test = static_cast<std::uint16_t>(BPF_JMP | BPF_K | (match == ArgMatch::kEquals ? BPF_JEQ : BPF_JSET));
    // Jump offsets count the instructions skipped: a matching architecture skips the first allow,
    // and a different syscall number jumps three ahead to the last allow.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(syscall), 0, 3),
        // The argument's low 32 bits: flags and address families live there.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offsetof(seccomp_data, args) + arg * 8)),
        BPF_JUMP(test, value, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // An unprivileged process may install a filter only after PR_SET_NO_NEW_PRIVS; TSYNC puts the
    // filter on every thread already running.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

}  // namespace pellix::test
