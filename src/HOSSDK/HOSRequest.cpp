/*
 * Gives each record its own networking state; cancel flips the token before stopping the transfer.
 */
#include "HOSSDK/HOSRequest.h"

#include "HOSSDK/HOSNetworkingRequestDelegate.h"

namespace pellix {

HOSRequest::HOSRequest() : requestDelegate_(std::make_shared<HOSNetworkingRequestDelegate>()) {}

void HOSRequest::cancel() {
    cancellation_.cancel();
    if (requestDelegate_) requestDelegate_->cancel();
}

}  // namespace pellix
