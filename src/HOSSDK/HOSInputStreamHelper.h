// HOSInputStreamHelper: the CRC-64 of a whole file, read through a stream,
// for uploads whose local CRC was not computed before sending. An upload
// starts it on a worker as its transfer starts (readInBackground), so that
// the check after the transfer finds the file mostly read instead of reading
// it all again while the caller waits.
//
// A read error is reported (`error()`), not folded into a partial value that
// would later be compared as if it were the file's: the caller must treat a
// reader with an error as "CRC unknown". Concurrent syncReadBuffers calls on
// one reader run one after the other.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/DispatchGroup.h"
#include "platform/Error.h"
#include "platform/InputStream.h"
#include "platform/URL.h"

namespace pellix {

class HOSInputStreamHelper {
public:
    explicit HOSInputStreamHelper(const std::string& path);
    explicit HOSInputStreamHelper(const platform::URL& fileURL);
    HOSInputStreamHelper(const HOSInputStreamHelper&) = delete;
    HOSInputStreamHelper& operator=(const HOSInputStreamHelper&) = delete;

    // Reads the rest of the stream, continuing the stored CRC.
    void syncReadBuffers();

    // A reader already reading `fileURL` on a global queue.
    static std::shared_ptr<HOSInputStreamHelper> readInBackground(const platform::URL& fileURL);
    // Waits for a background read to end; true when it read the whole file
    // (or failed: see error()), false when it was abandoned first.
    bool waitUntilRead();
    // Ends a background read at its next buffer: nobody needs its CRC.
    void abandon() { abandoned_ = true; }
    std::uint64_t crc64() const { return crc64_; }
    // The stream's error when opening or a read failed; null otherwise.
    const platform::ErrorPtr& error() const { return error_; }

private:
    std::shared_ptr<platform::InputStream> stream_;
    std::mutex lock_;
    std::uint64_t crc64_ = 0;
    platform::ErrorPtr error_;
    std::atomic<bool> abandoned_{false};
    bool whole_ = false;  // the last read reached the end or an error
    std::shared_ptr<platform::DispatchGroup> background_;
};

}  // namespace pellix
