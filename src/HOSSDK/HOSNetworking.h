// HOSNetworking: the transport of the storage client. It owns the URL
// sessions, sends each request handed to sendRequest(), drives every attempt
// through the request's interceptors, builds the HTTP request, feeds the
// reply to the response parser, maps failures onto the storage errors,
// retries what the retry handler allows, and checks the CRC-64 of the body.
// A request never follows a redirect to another origin (see
// willPerformHTTPRedirection), and an upload from a file that became shorter
// while it was sent fails with HOSFileError (EIO), not retried, whatever the
// service answered.
//
// Threads: interceptors, building and task start run on `taskExecutor` (at
// most maxConcurrentRequestCount at a time); session callbacks and the
// completion step run on one delegate queue shared by both sessions, which
// has no width limit. A retry's back-off is a timer on the platform clock,
// not a sleep, so it holds no thread and no other transfer waits behind it
// (and a manual clock drives it in tests).
//
// Life cycle: invalidateAndCancel() (the client calls it when it goes away)
// cancels every transfer and releases the sessions, which hold this object
// as their delegate until then.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "HOSSDK/HOSNetworkingRequestDelegate.h"
#include "HOSSDK/HOSSyncMutableDictionary.h"
#include "HOSSDK/HOSTask/HOSExecutor.h"
#include "HOSSDK/HOSTask/HOSTaskCompletionSource.h"
#include "platform/OperationQueue.h"
#include "platform/URLSession.h"

namespace pellix {

struct HOSNetworkingConfiguration {
    std::uint32_t maxRetryCount = 0;
    std::uint32_t maxConcurrentRequestCount = 0;  // 0: the queue's default width
    bool enableBackgroundTransmitService = false;
    std::optional<std::string> backgroundSessionIdentifier;
    // Both applied only when > 0. The first is each attempt's idle time-out,
    // counted from when it is on its connection (an attempt waiting for one
    // behind the session's connections-per-host limit does not time out for
    // that); the second bounds a whole attempt from its start, that wait
    // included.
    double timeoutIntervalForRequest = 0;
    double timeoutIntervalForResource = 0;
    std::optional<std::string> proxyHost;
    std::optional<std::int64_t> proxyPort;
};

class HOSNetworking : public platform::URLSessionDelegate, public std::enable_shared_from_this<HOSNetworking> {
public:
    static std::shared_ptr<HOSNetworking> create(HOSNetworkingConfiguration configuration);
    ~HOSNetworking() override;

    // The task completes with the operation's result (an HOSResultPtr) or a
    // storage error. Never fails synchronously.
    HOSTaskPtr sendRequest(const HOSNetworkingRequestDelegatePtr& request);
    // Starts one attempt of the request.
    void dataTaskWithDelegate(const HOSNetworkingRequestDelegatePtr& request);
    // The CRC error of a successful result whose CRC-64 does not match the
    // service's; null when it matches or there is nothing to compare.
    static platform::ErrorPtr checkForCrc64WithResult(const HOSResultPtr& result,
                                                      const HOSNetworkingRequestDelegate& request);
    // The error of a reply that failed the success test: client error 0 for
    // status 0, else a server error whose user info is the XML error body
    // (empty when the body is not an XML document). A redirect that was not
    // followed (a status of 300 to 399 with a "Location") also gets an
    // "ErrorMessage" naming the status and the location.
    static platform::ErrorPtr errorForFailedReply(int statusCode, const platform::Bytes& body,
                                                  const std::optional<std::string>& location = std::nullopt);
    // How much of a failed reply's body is kept: far more than any error
    // document. Once that much arrived the transfer is stopped and the reply
    // reported from what was kept, so a body without end neither fills memory
    // nor keeps the request going for ever (bytes that keep coming never let
    // the idle time-out fire).
    static constexpr std::size_t kMaxErrorBodyBytes = std::size_t{64} << 10;
    // The one success test of a storage reply.
    static bool isSuccessfulStatus(int statusCode) {
        return statusCode >= 200 && statusCode < 300 && statusCode != 203;
    }

    const HOSNetworkingConfiguration& configuration() const { return configuration_; }
    const std::shared_ptr<HOSExecutor>& taskExecutor() const { return taskExecutor_; }
    const std::shared_ptr<platform::URLSession>& dataSession() const { return dataSession_; }
    const std::shared_ptr<platform::URLSession>& uploadFileSession() const { return uploadFileSession_; }
    void invalidateAndCancel();

    // URLSessionDelegate.
    bool implements(Method method) const override {
        return method == Method::DidReceiveResponse || method == Method::TaskDidReceiveChallenge ||
               method == Method::WillPerformHTTPRedirection;
    }
    // A storage request is signed for its own host and carries the caller's
    // token and bytes: a redirect within the request's origin (scheme, host
    // and port) is followed, one to another origin never is. The redirect
    // reply then ends the request as a failed reply (see
    // errorForFailedReply), so nothing is sent to the other origin.
    void willPerformHTTPRedirection(const SessionPtr&, const TaskPtr& task,
                                    std::shared_ptr<const platform::HTTPURLResponse> response,
                                    platform::URLRequest newRequest, RedirectCompletion completion) override;
    // The server's certificate is judged for the "Host" header's name, which
    // is what makes a connection to an HTTP-DNS address pass.
    void didReceiveChallenge(const SessionPtr&, const TaskPtr& task, const platform::URLAuthenticationChallenge&,
                             ChallengeCompletion completion) override;
    static bool evaluateServerTrust(const platform::ServerTrust& trust, const std::optional<std::string>& domain);
    void didReceiveResponse(const SessionPtr&, const DataTaskPtr& task, std::shared_ptr<const platform::HTTPURLResponse>,
                            ResponseCompletion completion) override;
    void didReceiveData(const SessionPtr&, const DataTaskPtr& task, const platform::Bytes& data) override;
    void didSendBodyData(const SessionPtr&, const TaskPtr& task, std::int64_t bytesSent, std::int64_t totalBytesSent,
                         std::int64_t totalBytesExpectedToSend) override;
    void didCompleteWithError(const SessionPtr&, const TaskPtr& task, platform::ErrorPtr error) override;

private:
    explicit HOSNetworking(HOSNetworkingConfiguration configuration);
    void completeAttempt(const HOSNetworkingRequestDelegatePtr& request, const TaskPtr& task,
                         platform::ErrorPtr sessionError);

    HOSNetworkingConfiguration configuration_;
    std::shared_ptr<platform::OperationQueue> delegateQueue_;
    std::shared_ptr<platform::URLSession> dataSession_;
    std::shared_ptr<platform::URLSession> uploadFileSession_;
    bool isUsingBackgroundSession_ = false;
    // Set by invalidateAndCancel(): attempts that come later fail as
    // cancelled instead of asking the closed sessions for a task.
    std::atomic<bool> invalidated_{false};
    // The requests in flight, by their session task. Not by the task's
    // number: each of the two sessions numbers its tasks from 1.
    HOSSyncMutableDictionary sessionDelagateManager_;
    std::shared_ptr<HOSExecutor> taskExecutor_;
};

using HOSNetworkingPtr = std::shared_ptr<HOSNetworking>;

}  // namespace pellix
