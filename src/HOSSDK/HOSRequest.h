// HOSRequest: base of every storage request record. It owns the request's
// networking state (HOSNetworkingRequestDelegate), the cancel switch, the
// CRC-64 choice and whether the request is signed.
//
// cancel() may come from any thread at any time and more than once; it is
// one-way. The cancel switch is the record's cancellation token: work that
// must hear of a cancel at once (a run waiting its turn in the client's run
// queue) observes it, and no one but the record cancels or disposes it. The
// other fields are set by the caller before the record is handed to an
// operation.
#pragma once

#include <cstdint>
#include <memory>

#include "HOSSDK/HOSTask/HOSCancellationTokenSource.h"

namespace pellix {

class HOSNetworkingRequestDelegate;

enum HOSCrcFlag : std::uint64_t {
    HOSCrcFlagUnset = 0,  // follow the client configuration
    HOSCrcFlagOn = 1,
    HOSCrcFlagOff = 2,
};

class HOSRequest {
public:
    HOSRequest();
    virtual ~HOSRequest() = default;
    HOSRequest(const HOSRequest&) = delete;
    HOSRequest& operator=(const HOSRequest&) = delete;

    const std::shared_ptr<HOSNetworkingRequestDelegate>& requestDelegate() const { return requestDelegate_; }
    void setRequestDelegate(std::shared_ptr<HOSNetworkingRequestDelegate> d) { requestDelegate_ = std::move(d); }
    bool isAuthenticationRequired() const { return isAuthenticationRequired_; }
    void setIsAuthenticationRequired(bool v) { isAuthenticationRequired_ = v; }
    bool isCancelled() const { return cancellation_.isCancellationRequested(); }
    // Cancelled by cancel(), before the record's transfer is stopped. For
    // observing only.
    const HOSCancellationTokenPtr& cancellationToken() const { return cancellation_.token(); }
    std::uint64_t crcFlag() const { return crcFlag_; }
    void setCrcFlag(std::uint64_t flag) { crcFlag_ = flag; }

    virtual void cancel();

private:
    std::shared_ptr<HOSNetworkingRequestDelegate> requestDelegate_;
    bool isAuthenticationRequired_ = true;
    HOSCancellationTokenSource cancellation_;
    std::uint64_t crcFlag_ = HOSCrcFlagUnset;
};

}  // namespace pellix
