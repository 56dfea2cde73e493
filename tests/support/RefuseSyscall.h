#pragma once
// Takes one system call away from this process, as a kernel or file system
// without it would: from the call on, every thread of the process gets
// `error` back from `syscall` whenever its argument `arg` matches `value`
// (equals it, or, with kAnyBitOf, shares a bit with it); every other call is
// left alone. For a child process of a test (a death test, or a child the
// test starts): it cannot be undone. False where the filter could not be set
// (or on an architecture it does not know).
#include <cstdint>

namespace pellix::test {

enum class ArgMatch { kEquals, kAnyBitOf };

bool refuseSyscall(long syscall, unsigned arg, std::uint32_t value, ArgMatch match, int error);

}  // namespace pellix::test
