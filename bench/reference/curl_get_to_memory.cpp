// The storage benchmark's reference for a download to memory: one GET through
// libcurl's easy interface whose body is collected in memory, as the storage
// client collects a GetObject body. It does what a careful program would: once
// the head is in, one buffer of the announced Content-Length is set aside and
// every received block is copied into it; a body without a length (or longer
// than announced) grows the buffer by doubling. Nothing else is done with the
// bytes, so it measures libcurl's transfer plus that one copy.
//
// The buffer's pages are faulted in ahead of the copy with
// MADV_POPULATE_WRITE, as the storage client does with its own: on a virtual
// machine a fault per page costs more than the transfer. By default on a
// helper thread that keeps up to 32 MiB ahead of the bytes written (the
// client's way, and the faster of the two here); "--populate inline" asks
// for the whole buffer at once on the transfer's thread before the first
// copy, "--populate none" leaves the faults to the copy.
//
// Like the client's, the pages populated are advised huge (MADV_HUGEPAGE)
// just before, each range as the helper comes to it (or the whole buffer
// for "--populate inline"): on a virtual machine the first write into each
// small page costs a trap even once it is populated. "--pages small" leaves
// the advice out (with "--populate none" there is none either).
//
// A fresh process pays more for its first large buffer than for the same
// one again: on the virtual machine measured, populating 1 GiB took 0.4 to
// 1.4 s the first time in a process and 0.05 s every time after, at the same
// address. The storage client runs all of a row's transfers in one process,
// so with "--warm" the GET is made once untimed first, over the same
// connection, and the figures are of the second.
//
//   curl_get_to_memory_reference [--populate ahead|inline|none] [--pages huge|small] [--warm] <url> [<ca-file>]
//
// With a CA file, an https URL's server is verified against it, as the curl
// tool's --cacert does.
//
// Runs as a child process of the benchmark, as the curl tool does, so that its
// CPU time is measured alike. Exits 0 when the answer was a 200 whose body
// matched its Content-Length; prints on standard output
// "span <seconds> <CPU seconds> <bytes> <resident before> <resident peak>":
// the wall and CPU time of the transfer alone (past the library's start-up,
// up to and including letting the body go),
// the body's size, and the process's resident bytes before the transfer and
// at its peak (VmHWM), so the benchmark can put the growth beside its own.
#include <curl/curl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace {

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A field of /proc/self/status in bytes ("VmRSS:", "VmHWM:").
long statusBytes(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::stol(line.substr(n)) * 1024;
    return 0;
}

enum class Populate { Ahead, Inline, None };

bool gHugePages = true;
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

// Asks the kernel for the pages of [data, data + length) at once, advised
// huge first unless "--pages small"; false when it cannot (the copy then
// faults them in itself).
bool populate(unsigned char* data, std::size_t length) {
#ifdef MADV_POPULATE_WRITE
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + page - 1) & ~(page - 1);
    const std::uintptr_t end = (start + length) & ~(page - 1);
    if (end <= begin) return true;
#ifdef MADV_HUGEPAGE
    if (gHugePages) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
    int rc;
    do rc = ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
    while (rc != 0 && errno == EINTR);
    return rc == 0;
#else
    (void)data, (void)length;
    return false;
#endif
}

// Faults a buffer in on a thread of its own, at most kAhead past the bytes
// written, in steps of kStep: the same scheme as the storage client's.
class FaultAhead {
public:
    static constexpr std::size_t kAhead = 32 << 20;
    static constexpr std::size_t kStep = 4 << 20;

    FaultAhead(unsigned char* data, std::size_t size) : data_(data), size_(size) {
        thread_ = std::thread([this] { run(); });
    }
    ~FaultAhead() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    void written(std::size_t length) {
        bool wake;
        {
            std::lock_guard lock(mutex_);
            written_ = length;
            wake = waiting_ && done_ < size_ && done_ < length + kAhead - kStep;
        }
        if (wake) wake_.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (!stop_ && done_ < size_) {
            // Only ever up to a huge-page boundary (or the buffer's end), as
            // the client's helper does: a step that stopped inside a huge
            // page left the rest of it to small pages, each a trap for the
            // copy.
            const std::size_t reach = written_ + kAhead;
            std::size_t target = size_;
            if (reach < size_) {
                const auto floor = (reinterpret_cast<std::uintptr_t>(data_) + reach) & ~(kHugePage - 1);
                const auto start = reinterpret_cast<std::uintptr_t>(data_);
                target = std::max(done_, floor > start ? static_cast<std::size_t>(floor - start) : 0);
            }
            if (done_ >= target) {
                waiting_ = true;
                wake_.wait(lock);
                waiting_ = false;
                continue;
            }
            const std::size_t from = done_;
            std::size_t length = std::min(kStep, target - from);
            // Ending on a 2 MiB boundary, so the next step advises whole
            // huge pages, as the client's helper does.
            const auto stepEnd = reinterpret_cast<std::uintptr_t>(data_ + from + length);
            const std::uintptr_t aligned = stepEnd & ~(kHugePage - 1);
            if (from + length < size_ && aligned > reinterpret_cast<std::uintptr_t>(data_ + from))
                length = aligned - reinterpret_cast<std::uintptr_t>(data_ + from);
            lock.unlock();
            const bool ok = populate(data_ + from, length);
            lock.lock();
            if (!ok) break;
            done_ = from + length;
        }
    }

    unsigned char* const data_;
    const std::size_t size_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::size_t written_ = 0, done_ = 0;
    bool waiting_ = false, stop_ = false;
    std::thread thread_;
};

struct Body {
    CURL* easy = nullptr;
    unsigned char* data = nullptr;
    std::size_t size = 0, capacity = 0;
    bool sized = false;
    bool failed = false;
    Populate populate = Populate::Ahead;
    FaultAhead* ahead = nullptr;
};

bool grow(Body& b, std::size_t need) {
    std::size_t capacity = b.capacity ? b.capacity : 16 * 1024;
    while (capacity < need) capacity *= 2;
    auto* data = static_cast<unsigned char*>(std::realloc(b.data, capacity));
    if (!data) return false;
    b.data = data;
    b.capacity = capacity;
    return true;
}

std::size_t collect(char* in, std::size_t size, std::size_t count, void* user) {
    auto& b = *static_cast<Body*>(user);
    const std::size_t length = size * count;
    if (!b.sized) {
        // The head is complete before the first block of the body.
        b.sized = true;
        curl_off_t announced = -1;
        if (curl_easy_getinfo(b.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0) {
            b.data = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(announced)));
            if (b.data) {
                b.capacity = static_cast<std::size_t>(announced);
                if (b.populate == Populate::Inline) populate(b.data, b.capacity);
                if (b.populate == Populate::Ahead && b.capacity >= (std::size_t{16} << 20))
                    b.ahead = new FaultAhead(b.data, b.capacity);
            }
        }
    }
    if (b.size + length > b.capacity) {
        // The helper never touches a block being moved.
        delete b.ahead;
        b.ahead = nullptr;
        if (!grow(b, b.size + length)) {
            b.failed = true;
            return 0;
        }
    }
    std::memcpy(b.data + b.size, in, length);
    b.size += length;
    if (b.ahead) b.ahead->written(b.size);
    return length;
}

}  // namespace

int main(int argc, char** argv) {
    Populate mode = Populate::Ahead;
    if (argc >= 3 && std::strcmp(argv[1], "--populate") == 0) {
        const std::string how = argv[2];
        mode = how == "inline" ? Populate::Inline : how == "none" ? Populate::None : Populate::Ahead;
        if (how != "inline" && how != "none" && how != "ahead") argc = 0;
        argv += 2;
        argc -= 2;
    }
    if (argc >= 3 && std::strcmp(argv[1], "--pages") == 0) {
        const std::string pages = argv[2];
        gHugePages = pages == "huge";
        if (pages != "huge" && pages != "small") argc = 0;
        argv += 2;
        argc -= 2;
    }
    bool warm = false;
    if (argc >= 2 && std::strcmp(argv[1], "--warm") == 0) {
        warm = true;
        ++argv;
        --argc;
    }
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr,
                     "usage: curl_get_to_memory_reference [--populate ahead|inline|none] [--pages huge|small] [--warm] "
                     "<url> [<ca-file>]\n");
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Body body;
    body.populate = mode;
    body.easy = curl_easy_init();
    curl_easy_setopt(body.easy, CURLOPT_URL, argv[1]);
    curl_easy_setopt(body.easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(body.easy, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(body.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(body.easy, CURLOPT_USERAGENT, "curl/" LIBCURL_VERSION);
    if (argc == 3) curl_easy_setopt(body.easy, CURLOPT_CAINFO, argv[2]);

    if (warm) {
        // Untimed, over the same connection; its body is let go at once.
        if (curl_easy_perform(body.easy) != CURLE_OK || body.failed) {
            std::fprintf(stderr, "the warm-up transfer failed\n");
            return 1;
        }
        delete body.ahead;
        std::free(body.data);
        body = Body{body.easy, nullptr, 0, 0, false, false, mode, nullptr};
        // The peak is the timed transfer's own.
        std::ofstream("/proc/self/clear_refs") << "5";
    }
    const long residentBefore = statusBytes("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = cpuSeconds();
    const CURLcode rc = curl_easy_perform(body.easy);
    const long residentPeak = statusBytes("VmHWM:");
    // Letting the body go is part of holding it, as it is for the client,
    // whose result is released within its timed transfer.
    const std::size_t received = body.size;
    delete body.ahead;
    body.ahead = nullptr;
    std::free(body.data);
    body.data = nullptr;
    const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuStart;

    long status = 0;
    curl_off_t announced = -1;
    curl_easy_getinfo(body.easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(body.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    const bool ok = rc == CURLE_OK && !body.failed && status == 200 &&
                    (announced < 0 || static_cast<std::size_t>(announced) == received);
    if (!ok) std::fprintf(stderr, "transfer failed: %s, status %ld\n", curl_easy_strerror(rc), status);
    std::printf("span %.6f %.6f %zu %ld %ld\n", span, cpu, received, residentBefore, residentPeak);
    curl_easy_cleanup(body.easy);
    curl_global_cleanup();
    return ok ? 0 : 1;
}
