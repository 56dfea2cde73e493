/*
 * Reads a file's stream in 256 KiB buffers and folds each into a running CRC-64, holding the lock
 * so that reads on one reader never overlap. readInBackground runs that read on a utility global
 * queue through a dispatch group, and waitUntilRead joins the group before it reports how the read
 * ended.
 */
#include "HOSSDK/HOSInputStreamHelper.h"

#include <chrono>
#include <vector>

#include "HOSSDK/HOSFileLog/HOSLog.h"
#include "HOSSDK/aos_crc64.h"
#include "platform/DispatchQueue.h"
#include "platform/URLError.h"

namespace pellix {

HOSInputStreamHelper::HOSInputStreamHelper(const std::string& path) : stream_(platform::InputStream::withFile(path)) {}

HOSInputStreamHelper::HOSInputStreamHelper(const platform::URL& fileURL) : HOSInputStreamHelper(fileURL.path()) {}

void HOSInputStreamHelper::syncReadBuffers() {
    std::lock_guard<std::mutex> guard(lock_);
    const auto start = std::chrono::steady_clock::now();
    if (stream_->streamStatus() == platform::InputStream::Status::NotOpen) stream_->open();
    // Large reads: the whole file is read, and at 4 KiB a read the system
    // calls cost more than the CRC.
    std::vector<std::uint8_t> buffer(std::size_t{256} << 10);
    whole_ = false;
    for (;;) {
        // An abandoned read stops here with whole_ still false, so waitUntilRead reports false.
        if (abandoned_) break;
        const auto n = stream_->read(buffer.data(), buffer.size());
        if (n == 0) {
            whole_ = true;
            break;
        }
        if (n < 0) {
            error_ = stream_->streamError();
            // A failed read always leaves an error, even when the stream gives none, so the
            // partial CRC is never taken for the file's.
            if (!error_) error_ = platform::Error::make("NSPOSIXErrorDomain", 5);
            HOS_LOG_ERROR("%s", "there is an error when reading buffer from file!");
            whole_ = true;
            break;
        }
        crc64_ = aos_crc64(crc64_, buffer.data(), static_cast<std::size_t>(n));
    }
    stream_->close();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    HOS_LOG_DEBUG("read file cost time is :%f", elapsed);
}

std::shared_ptr<HOSInputStreamHelper> HOSInputStreamHelper::readInBackground(const platform::URL& fileURL) {
    auto helper = std::make_shared<HOSInputStreamHelper>(fileURL);
    // The lambda's copy of helper keeps the reader alive until the read ends, even if the caller
    // drops it.
    helper->background_ = platform::DispatchGroup::create();
    helper->background_->async(platform::DispatchQueue::global(platform::QoS::Utility),
                               [helper] { helper->syncReadBuffers(); });
    return helper;
}

bool HOSInputStreamHelper::waitUntilRead() {
    if (background_) background_->wait();
    std::lock_guard<std::mutex> guard(lock_);
    return whole_;
}

}  // namespace pellix
