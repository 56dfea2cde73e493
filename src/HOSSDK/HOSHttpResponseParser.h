// HOSHttpResponseParser: turns one storage reply into the operation's result
// record. The networking layer hands it the response head, then each body
// chunk in order, and on success asks for the result. Body bytes go to the
// caller's receive block, a download file, or memory; a GetObject body's
// CRC-64 is carried on chunk by chunk whatever the sink (for a receive block,
// over the bytes handed to it). A download file's destination keeps what it
// holds until placeDownloadFile() puts the body there, once the download
// passed; reset() or the parser's end drops a body that was not put in
// place (HOSDownloadFile says how, and what a pipe or device gets).
//
// Nothing waits on the destination where a cancel cannot reach it: a pipe
// nobody reads fails the download at once; one (or a device) that stops
// taking bytes is waited for until the request is cancelled (abandon()), or
// for the request's time-out (setDestinationTimeout) since it last took a
// byte.
//
// Header names are compared without regard to case, as HTTP defines them.
// reset() returns the parser to its fresh state for a retry, the running CRC
// included (the retry receives the body again from its first byte).
//
// Not locked: one request's callbacks use it, one at a time; abandon() alone
// may come from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "HOSSDK/HOSModel.h"
#include "HOSSDK/HOSTask/HOSTask.h"
#include "platform/HTTPURLResponse.h"

namespace pellix {

class HOSDownloadFile;

class HOSHttpResponseParser {
public:
    explicit HOSHttpResponseParser(std::int64_t operationType);
    ~HOSHttpResponseParser();
    HOSHttpResponseParser(const HOSHttpResponseParser&) = delete;
    HOSHttpResponseParser& operator=(const HOSHttpResponseParser&) = delete;

    std::int64_t operationTypeForThisParser() const { return type_; }

    void consumeHttpResponse(std::shared_ptr<const platform::HTTPURLResponse> response);
    // nil-result task when the chunk was taken; an error task when the
    // download file cannot be created or written (client code 2; code 5 when
    // abandon() ended a wait for the destination), or the receive block threw
    // (client code 9 "Catch exception - the receive block threw <type>...",
    // or for std::bad_alloc the out-of-memory error, code 6).
    HOSTaskPtr consumeHttpResponseBody(const platform::Bytes& chunk);
    // Whether a body goes to memory (no receive block, no download file).
    bool collectsInMemory() const { return !onRecieveBlock_ && !downloadingFileURL_; }
    // What consumeHttpResponseBody does for a body that goes to memory,
    // straight from the bytes: the URL session's engine thread writes a
    // GetObject body through it as it arrives. Null when taken; the client
    // error when the body passes its bound, or client code 6 saying so when
    // no memory can be had for it.
    platform::ErrorPtr collectHttpResponseBody(const std::uint8_t* data, std::size_t length);
    // The result for the operation type (for a receive block's download, the
    // reply's headers and CRC-64 without the body), or null (a type without a
    // row, an XML reply that cannot be read or is of the wrong shape or is
    // the service's error, or a download file that could not be completed on
    // disk: see resultError()).
    HOSResultPtr constructResultObject();
    // Why the last constructResultObject() gave no result although the reply
    // was a success: an operation with an XML result got a body the XML
    // parser refuses (not well formed, nested too deep, declaring entities,
    // empty: client code 10, the parser's error underneath), or XML of the
    // wrong shape (client code 10: for a completion, anything but the
    // completion result naming the object's ETag, or a callback's answer
    // where one was asked for), or a completion's reply is the service's
    // <Error> document (the service's error, as a failed reply gives it), or
    // the download file could not be written, flushed or closed (client code
    // 2). Null otherwise.
    const platform::ErrorPtr& resultError() const { return resultError_; }
    // Puts a completed download file's body in its destination; client code
    // 2 when that fails. Nothing to do for other bodies.
    platform::ErrorPtr placeDownloadFile();
    // Whether this attempt's body went where it cannot be taken back (a pipe
    // or device that took a byte): the request must not be sent again.
    bool bodyTakenForGood() const;
    void reset();
    // The request was cancelled: a write waiting for its destination gives
    // up within a moment. Any thread; for good.
    void abandon();
    // How long a destination that is no regular file may take no byte
    // before the download fails (client code 2); 0 waits for ever.
    void setDestinationTimeout(double seconds) { destinationTimeout_ = seconds; }

    void parseResponseHeader(const platform::HTTPURLResponse& response, HOSResult& result) const;
    platform::Dictionary parseResponseHeaderToGetMeta(const platform::HTTPURLResponse& response) const;

    const HOSReceiveBlock& onRecieveBlock() const { return onRecieveBlock_; }
    void setOnRecieveBlock(HOSReceiveBlock block) { onRecieveBlock_ = std::move(block); }
    const std::optional<platform::URL>& downloadingFileURL() const { return downloadingFileURL_; }
    void setDownloadingFileURL(std::optional<platform::URL> url) { downloadingFileURL_ = std::move(url); }
    // Whether the request asked for a callback: a completion then takes the
    // callback's answer as its result. Set by the client before sending.
    bool callbackAsked() const { return callbackAsked_; }
    void setCallbackAsked(bool v) { callbackAsked_ = v; }
    bool crc64Verifiable() const { return crc64Verifiable_; }
    void setCrc64Verifiable(bool v) { crc64Verifiable_ = v; }
    std::uint64_t crc64ecma() const { return crc64ecma_; }

    // The largest reply body collected in memory for an operation other than
    // GetObject (an XML result, a callback's answer). No real reply comes
    // near it; past it the request fails with client code 10 instead of
    // holding whatever a broken or hostile server keeps sending.
    static constexpr std::size_t kMaxResultBodyBytes = std::size_t{16} << 20;

private:
    class FaultAhead;
    // Bodies reserved at least this large get their pages faulted in ahead.
    static constexpr std::size_t kFaultAheadFrom = std::size_t{16} << 20;

    platform::ErrorPtr collect(const std::uint8_t* data, std::size_t length);
    // Calls the receive block; what it throws, as the error that ends the task.
    platform::ErrorPtr handOver(const platform::Bytes& chunk);
    // This attempt's download file, made on first use.
    HOSDownloadFile& downloadFile();

    const std::int64_t type_;
    double destinationTimeout_ = 0;
    // Declared before the download file, which refers to it.
    std::atomic<bool> abandoned_{false};
    std::unique_ptr<HOSDownloadFile> downloadFile_;
    std::size_t handedOver_ = 0;
    std::optional<platform::Bytes> collectingData_;
    // Declared after the body: stopped before the body's memory goes.
    std::unique_ptr<FaultAhead> faultAhead_;
    std::shared_ptr<const platform::HTTPURLResponse> response_;
    std::uint64_t crc64ecma_ = 0;
    bool crc64Verifiable_ = false;
    bool callbackAsked_ = false;
    HOSReceiveBlock onRecieveBlock_;
    std::optional<platform::URL> downloadingFileURL_;
    platform::ErrorPtr resultError_;
};

}  // namespace pellix
