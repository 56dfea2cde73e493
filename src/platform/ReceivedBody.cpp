#include "platform/ReceivedBody.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>

namespace pellix::platform::received_body {

namespace {

// Copies into fresh memory fault its pages in one at a time; asking for them
// all at once first costs about half the CPU on a virtual machine, where each
// fault is dear. Populating changes no byte. Small copies are left alone.
void populate(std::uint8_t* data, std::size_t length) {
#ifdef MADV_POPULATE_WRITE
    if (length < (std::size_t{1} << 20)) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + page - 1) & ~(page - 1);
    const std::uintptr_t end = (start + length) & ~(page - 1);
    if (end <= begin) return;
    int rc;
    do rc = ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
    while (rc != 0 && errno == EINTR);
    // Without the advice, or without memory to spare, the copy faults the
    // pages in itself.
#else
    (void)data, (void)length;
#endif
}

}  // namespace

std::size_t capacityFor(std::size_t needed, std::size_t capacity, std::int64_t announced) {
    if (announced >= 0 && static_cast<std::uint64_t>(announced) >= needed) {
        const std::size_t most = needed > std::numeric_limits<std::size_t>::max() / kGrowth
                                     ? std::numeric_limits<std::size_t>::max()
                                     : std::max(kHint, needed * kGrowth);
        // Each step down stays at or above `needed`: it is taken only from
        // a size above kGrowth times it.
        auto room = static_cast<std::uint64_t>(announced);
        while (room > most) room = (room + kGrowth - 1) / kGrowth;
        return static_cast<std::size_t>(room);
    }
    if (capacity > std::numeric_limits<std::size_t>::max() / 2) return std::max(needed, capacity);
    return std::max(needed, capacity * 2);
}

void grow(Bytes& body, std::size_t capacity) {
    Bytes grown;
    grown.reserve(std::max(capacity, body.size()));
    populate(grown.data(), body.size());
    grown.insert(grown.end(), body.begin(), body.end());
    body.swap(grown);
}

void append(Bytes& body, const std::uint8_t* data, std::size_t length, std::int64_t announced) {
    if (length == 0) return;
    if (length > body.capacity() - body.size())
        grow(body, capacityFor(body.size() + length, body.capacity(), announced));
    body.insert(body.end(), data, data + length);
}

void fit(Bytes& body) {
    if (body.capacity() <= body.size()) return;
    try {
        grow(body, body.size());
    } catch (const std::bad_alloc&) {
        // The room is given back by a copy; without memory for one, the
        // body as it is, whole, is the answer.
    }
}

}  // namespace pellix::platform::received_body
