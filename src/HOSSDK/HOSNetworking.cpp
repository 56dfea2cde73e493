/*
 * Sends storage requests through two URL sessions and turns what they report back into a result or
 * an error. One session is for file uploads and is a background session when the configuration
 * asks for it; the other carries everything else. sendRequest wraps the request's completion
 * handler with a CRC64 check and download-file placement. dataTaskWithDelegate then runs the
 * interceptors, builds the HTTP request and starts a task, recording the request against that task
 * in sessionDelagateManager_. The session callbacks look the request up by task to feed the
 * response parser, report progress or keep a capped error body. didCompleteWithError takes the
 * request out of that map, and completeAttempt chooses between a result, a failure or a delayed
 * retry through dataTaskWithDelegate.
 */
#include "HOSSDK/HOSNetworking.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "HOSSDK/HOSErrors.h"
#include "HOSSDK/HOSFileLog/HOSLog.h"
#include "HOSSDK/HOSHttpResponseParser.h"
#include "HOSSDK/HOSInputStreamHelper.h"
#include "HOSSDK/HOSOperation.h"
#include "HOSSDK/HOSRequestInterceptor.h"
#include "HOSSDK/HOSUtil.h"
#include "HOSSDK/HOSXMLDictionary.h"
#include "HOSSDK/NSDate+HOS.h"
#include "platform/DispatchQueue.h"
#include "platform/FileError.h"
#include "platform/URLError.h"
#include "platform/URLSessionBodySink.h"

namespace pellix {

namespace {

// Writes v as plain decimal digits; 32 bytes hold the 20 digits of UINT64_MAX plus the terminator.
std::string u64Text(std::uint64_t v) {
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu64, v);
    return text;
}

// Accepts only unsigned decimal digits, with no sign, spaces or prefix, and returns nullopt for
// anything else, including an empty string.
std::optional<std::uint64_t> parseU64(const std::string& text) {
    // No 64-bit value has more than 20 decimal digits, so longer text is rejected before the loop.
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Rejects the digit when v * 10 + digit would pass UINT64_MAX; for example
        // "18446744073709551616" fails on its last digit.
        if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

// True only when the optional holds a string with at least one character.
bool notEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

// Two URLs share an origin when scheme and host match case-insensitively and their effective ports
// are equal.
bool sameOrigin(const platform::URL& a, const platform::URL& b) {
    auto lower = [](std::string text) {
        for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    return lower(a.scheme()) == lower(b.scheme()) && lower(a.host()) == lower(b.host()) &&
           a.effectivePort() == b.effectivePort();
}

// An upload from a file whose transfer read less than the length it
// announced because the file became shorter meanwhile: the service got only
// the start of it, whatever it answered. The session fails such a transfer
// itself when it reads the early end, with the file error; one the service
// answered before that read is found here by the file's size. A file that is
// still whole (the transfer itself stopped), or that is gone (its bytes were
// still read through the open descriptor), is not this case.
platform::ErrorPtr uploadFileCutShort(const HOSNetworkingRequestDelegate& request,
                                      const platform::URLSessionTask& task, const platform::ErrorPtr& sessionError) {
    // Only a body sent from a file qualifies; a request that also has uploadingData sends from
    // memory instead.
    if (!request.uploadingFileURL() || request.uploadingData()) return nullptr;
    const std::string path = request.uploadingFileURL()->path();
    // The session already failed the transfer with a file error for this path, so that error's
    // code is carried into an HOSFileError.
    if (sessionError && platform::isFileError(*sessionError, path))
        return HOSFileError(static_cast<int>(sessionError->code()), path);
    const std::int64_t announced = task.countOfBytesExpectedToSend();
    // A length that is unknown (zero or less) or a transfer that sent everything announced cannot
    // have been cut short.
    if (announced <= 0 || task.countOfBytesSent() >= announced) return nullptr;
    struct stat now {};
    // A failed stat (the file is gone) or a file still at least as long as announced is not this
    // case; for example, 1000 announced, 600 sent and a 600-byte file now gives EIO.
    if (::stat(path.c_str(), &now) != 0 || now.st_size >= announced) return nullptr;
    HOS_LOG_ERROR("upload file %s shrank while it was sent: %" PRId64 " of %" PRId64 " bytes read", path.c_str(),
                  task.countOfBytesSent(), announced);
    return HOSFileError(EIO, path);
}

// A GetObject body held in memory whole, with nobody to hand each chunk to:
// the session's engine thread writes it straight into the result's buffer
// as it arrives, instead of queueing chunks for this delegate to copy on. A
// download progress block is still told, on the delegate queue, of what
// came (the counts need no chunk).
bool writesBodyDirectly(const HOSNetworkingRequestDelegate& request) {
    // All of these must hold: a GetObject parser, a body collected in memory, no receive block and
    // no background upload task.
    const auto& parser = request.responseParser();
    return parser && parser->operationTypeForThisParser() == HOSOperationTypeGetObject &&
           parser->collectsInMemory() && !request.onRecieveData() && !request.isBackgroundUploadFileTask();
}

// Body sink the session writes a GetObject body into: each write goes to the parser, and didWrite
// counts progress on the request.
class ParserSink : public platform::URLSessionBodySink {
public:
    // Whether progress is reported is fixed here from the progress block present at creation;
    // expected is passed on as the total in every progress call.
    ParserSink(const std::shared_ptr<HOSNetworkingRequestDelegate>& request, std::int64_t expected)
        : parser_(request->responseParser()),
          request_(request),
          reportsProgress_(static_cast<bool>(request->downloadProgress())),
          expected_(expected) {}
    // The parser's error, if any, is handed back to the session as the result of this write.
    platform::ErrorPtr write(const std::uint8_t* data, std::size_t length) override {
        return parser_->collectHttpResponseBody(data, length);
    }
    bool reportsProgress() const override { return reportsProgress_; }
    // Nothing is reported once the request is gone or its progress block was removed.
    void didWrite(std::int64_t length, std::int64_t) override {
        // The request's own count, as for chunks (a retry starts it again).
        auto request = request_.lock();
        if (!request || !request->downloadProgress()) return;
        request->setPayloadTotalBytesWritten(request->payloadTotalBytesWritten() + length);
        request->downloadProgress()(length, request->payloadTotalBytesWritten(), expected_);
    }

private:
    // The parser is held strongly so writes can continue even if only the sink still refers to it.
    const std::shared_ptr<HOSHttpResponseParser> parser_;
    // Weak, so a sink held by a session task does not keep the request alive.
    const std::weak_ptr<HOSNetworkingRequestDelegate> request_;
    const bool reportsProgress_;
    const std::int64_t expected_;
};

// The message template is expected to carry two "%s" markers, filled first with the local value
// and then with the remote one.
std::string formatCRCError(const std::string& local, const std::string& remote) {
    std::string text = HOSErrorMessage::kCRCValidationFails;
    text.replace(text.find("%s"), 2, local);
    text.replace(text.find("%s"), 2, remote);
    return text;
}

}  // namespace

// The shared pointer exists before the sessions are made because each session takes this object as
// its delegate, which a constructor could not hand out as a shared pointer.
std::shared_ptr<HOSNetworking> HOSNetworking::create(HOSNetworkingConfiguration configuration) {
    std::shared_ptr<HOSNetworking> networking(new HOSNetworking(std::move(configuration)));
    const auto& c = networking->configuration_;
    // Only the upload session can be a background session; data tasks always use a default
    // configuration.
    auto uploadConfiguration = c.enableBackgroundTransmitService
                                   ? platform::URLSessionConfiguration::backgroundSessionConfiguration(
                                         c.backgroundSessionIdentifier.value_or(""))
                                   : platform::URLSessionConfiguration::defaultSessionConfiguration();
    auto dataConfiguration = platform::URLSessionConfiguration::defaultSessionConfiguration();
    // Both configurations get the same settings: timeouts only when positive, no URL cache, and a
    // proxy for both HTTP and HTTPS when host and port are both set.
    for (auto* sc : {&uploadConfiguration, &dataConfiguration}) {
        if (c.timeoutIntervalForRequest > 0) sc->setTimeoutIntervalForRequest(c.timeoutIntervalForRequest);
        if (c.timeoutIntervalForResource > 0) sc->setTimeoutIntervalForResource(c.timeoutIntervalForResource);
        sc->setURLCache(false);
        if (c.proxyHost && c.proxyPort) {
            using SC = platform::URLSessionConfiguration;
            sc->setConnectionProxyDictionary(platform::Dictionary{{SC::kHTTPEnable, 1},
                                                                  {SC::kHTTPProxyHost, *c.proxyHost},
                                                                  {SC::kHTTPProxyPort, *c.proxyPort},
                                                                  {SC::kHTTPSEnable, 1},
                                                                  {SC::kHTTPSProxyHost, *c.proxyHost},
                                                                  {SC::kHTTPSProxyPort, *c.proxyPort}});
        }
    }
    // Both sessions call back on delegateQueue_, so their delegate callbacks share that one queue.
    networking->dataSession_ =
        platform::URLSession::sessionWithConfiguration(dataConfiguration, networking, networking->delegateQueue_);
    networking->uploadFileSession_ =
        platform::URLSession::sessionWithConfiguration(uploadConfiguration, networking, networking->delegateQueue_);
    return networking;
}

// Requests are started on their own task queue, separate from the delegate queue that receives
// session callbacks.
HOSNetworking::HOSNetworking(HOSNetworkingConfiguration configuration)
    : configuration_(std::move(configuration)),
      delegateQueue_(platform::OperationQueue::create("com.halvane.hos.networking.delegate")),
      isUsingBackgroundSession_(configuration_.enableBackgroundTransmitService) {
    auto queue = platform::OperationQueue::create("com.halvane.hos.networking.tasks");
    // A maximum of zero leaves the queue's default concurrency in place.
    if (configuration_.maxConcurrentRequestCount != 0)
        queue->setMaxConcurrentOperationCount(static_cast<int>(configuration_.maxConcurrentRequestCount));
    taskExecutor_ = HOSExecutor::executorWithOperationQueue(queue);
}

HOSNetworking::~HOSNetworking() = default;

// The flag is set before the sessions are cancelled, so a start that is racing with this call is
// still refused in dataTaskWithDelegate.
void HOSNetworking::invalidateAndCancel() {
    invalidated_ = true;
    if (dataSession_) dataSession_->invalidateAndCancel();
    if (uploadFileSession_) uploadFileSession_->invalidateAndCancel();
}

// Logs operator details on a background queue when logging is on, applies proxy and retry
// settings, installs the completion handler and starts the first attempt.
HOSTaskPtr HOSNetworking::sendRequest(const HOSNetworkingRequestDelegatePtr& request) {
    if (HOSLog::isLogEnable()) {
        platform::DispatchQueue::global(platform::QoS::Background)->async([] {
            HOS_LOG_VERBOSE("Operator : %s", HOSUtil::buildOperatorMsg().c_str());
        });
    }
    HOS_LOG_VERBOSE("%s", "send request --------");
    if (configuration_.proxyHost && configuration_.proxyPort) request->setIsAccessViaProxy(true);
    request->retryHandler()->setMaxRetryCount(configuration_.maxRetryCount);
    auto source = HOSTaskCompletionSource::taskCompletionSource();
    // The handler is stored on the request itself, so holding the request strongly here would keep
    // it alive through its own handler.
    std::weak_ptr<HOSNetworkingRequestDelegate> weakRequest = request;
    request->setCompletionHandler([weakRequest, source](HOSResultPtr result, platform::ErrorPtr error) {
        auto strong = weakRequest.lock();
        // The CRC check runs only after a successful attempt and only while the request still
        // exists.
        if (!error && strong) error = checkForCrc64WithResult(result, *strong);
        // A download file takes its destination's place only once its body
        // passed every check; the reset removes one that did not.
        if (!error && strong && strong->responseParser()) error = strong->responseParser()->placeDownloadFile();
        // Reset happens before the source is settled, so the request is cleared whether the
        // outcome is a result or an error.
        if (strong) strong->reset();
        if (error)
            source->setError(error);
        else
            source->setResult(result);
    });
    dataTaskWithDelegate(request);
    return source->task();
}

// Each continueWithSuccessBlock step is skipped after an error, so a failing interceptor, a failed
// build or a refused start goes straight to the final block, which reports it.
void HOSNetworking::dataTaskWithDelegate(const HOSNetworkingRequestDelegatePtr& request) {
    auto self = shared_from_this();
    HOSTask::taskWithResult(std::any())
        ->continueWithSuccessBlock(
            taskExecutor_,
            [request](const HOSTaskPtr&) -> std::any {
                HOS_LOG_VERBOSE("%s", "start to intercept request");
                // Interceptors run in order, and the first one that fails stops the chain;
                // returning its task carries that error forward.
                for (const auto& interceptor : request->interceptors()) {
                    auto task = interceptor->interceptRequestMessage(*request->allNeededMessage());
                    if (task->error()) return task;
                }
                return std::any();
            })
        ->continueWithSuccessBlock([request](const HOSTaskPtr&) -> std::any {
            // Builds the HTTP request from the request's messages; a failed build ends the attempt
            // with the build's error.
            auto built = request->buildInternalHttpRequest();
            if (built->error()) return built;
            return std::any();
        })
        ->continueWithSuccessBlock([self, request](const HOSTaskPtr&) -> std::any {
            // self is held strongly, so the networking object lives at least until this step
            // finishes.
            auto& http = *request->internalRequest();
            if (self->configuration_.timeoutIntervalForRequest > 0)
                http.setTimeoutInterval(self->configuration_.timeoutIntervalForRequest);
            std::shared_ptr<platform::URLSessionTask> task;
            try {
                // A closed client, or a session that throws after invalidation, ends in the catch
                // below as a cancelled task.
                if (self->invalidated_) throw platform::Exception(platform::Exception::kGenericException, "closed");
                // An in-memory body is sent as a data task on the data session, a file as an
                // upload task on the upload session, and anything else as a plain data task.
                if (request->uploadingData()) {
                    http.setHTTPBody(request->uploadingData());
                    task = self->dataSession_->dataTaskWithRequest(http);
                } else if (request->uploadingFileURL()) {
                    task = self->uploadFileSession_->uploadTaskWithRequest(http, *request->uploadingFileURL());
                    if (self->isUsingBackgroundSession_) request->setIsBackgroundUploadFileTask(true);
                } else {
                    task = self->dataSession_->dataTaskWithRequest(http);
                }
            } catch (const platform::Exception&) {
                // The client went away: its sessions take no more tasks.
                return HOSTask::taskWithError(HOSClientError(HOSClientErrorCodeTaskCancelled));
            }
            // Clears the error body left by an earlier attempt before this attempt can collect a
            // new one.
            request->setHttpRequestNotSuccessResponseBody({});
            self->sessionDelagateManager_.setObject(request, task);
            request->setCurrentSessionTask(task);
            // Checked after the task is published, so a cancel racing with
            // the start either sees the task or is seen here. The same for the
            // client going away: its sessions cancel the task, perhaps before
            // it was published, when that completion found no request. Whoever
            // takes the request out of the map reports it, once.
            if (request->isRequestCancelled() || self->invalidated_) {
                // If the completion callback already took the request out of the map, that path
                // reported it, so nothing is reported here.
                if (!self->sessionDelagateManager_.take(*task)) return std::any();
                return HOSTask::taskWithError(HOSClientError(HOSClientErrorCodeTaskCancelled));
            }
            // The upload file's CRC read starts before resume so it can run alongside the
            // transfer; checkForCrc64WithResult waits for it later.
            request->startReadingUploadFileCRC();
            task->resume();
            return std::any();
        })
        ->continueWithBlock([request](const HOSTaskPtr& task) -> std::any {
            // Only failures are reported here; a started task reports its outcome through
            // completeAttempt.
            if (task->error()) {
                if (request->completionHandler()) request->completionHandler()(nullptr, task->error());
            } else if (task->exception()) {
                if (request->completionHandler())
                    request->completionHandler()(nullptr, HOSCaughtExceptionError(task->exception()->reason()));
            }
            return std::any();
        });
}

// Redirects are followed only to the same origin; otherwise the 3xx reply itself completes the
// task and is turned into an error with its Location.
void HOSNetworking::willPerformHTTPRedirection(const SessionPtr&, const TaskPtr& task,
                                              std::shared_ptr<const platform::HTTPURLResponse>,
                                              platform::URLRequest newRequest, RedirectCompletion completion) {
    if (sameOrigin(task->currentRequest().url(), newRequest.url())) {
        completion(std::move(newRequest));
        return;
    }
    HOS_LOG_ERROR("redirect to another origin not followed: %s", newRequest.url().absoluteString().c_str());
    completion(std::nullopt);
}

void HOSNetworking::didReceiveResponse(const SessionPtr&, const DataTaskPtr& task,
                                       std::shared_ptr<const platform::HTTPURLResponse> response,
                                       ResponseCompletion completion) {
    // Callbacks for tasks that are not in the map are ignored, but the response is still allowed.
    if (auto request = sessionDelagateManager_.objectForKey(*task)) {
        HOS_LOG_VERBOSE("did receive response: %d", response ? response->statusCode() : 0);
        // A success status hands the headers to the parser; any other status marks the request so
        // its body is kept as an error body.
        if (response && isSuccessfulStatus(response->statusCode())) {
            request->responseParser()->consumeHttpResponse(response);
            if (writesBodyDirectly(*request))
                platform::writeBodyInto(*task,
                                        std::make_shared<ParserSink>(request, response->expectedContentLength()));
        } else
            request->setIsHttpRequestNotSuccessResponse(true);
    }
    completion(ResponseDisposition::Allow);
}

// Feeds each body chunk either into the capped error body or into the parser, then reports
// download progress.
void HOSNetworking::didReceiveData(const SessionPtr&, const DataTaskPtr& task, const platform::Bytes& data) {
    auto request = sessionDelagateManager_.objectForKey(*task);
    // Bytes still coming after the body failed (a receive block threw, a
    // file write failed) while the cancel takes effect go nowhere.
    if (!request || request->error()) return;
    // A background upload's status is worked out from the task's response each time a chunk
    // arrives.
    if (request->isBackgroundUploadFileTask()) {
        auto response = task->response();
        const bool ok = response && isSuccessfulStatus(response->statusCode());
        if (ok) request->responseParser()->consumeHttpResponse(response);
        request->setIsHttpRequestNotSuccessResponse(!ok);
    }
    if (request->isHttpRequestNotSuccessResponse()) {
        auto& body = request->mutableErrorBody();
        // Keeps at most the room left under kMaxErrorBodyBytes; for example, with 10 bytes of room
        // a 100-byte chunk adds 10 bytes, reaches the cap and cancels the task.
        const std::size_t room = kMaxErrorBodyBytes - std::min(body.size(), kMaxErrorBodyBytes);
        body.insert(body.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(room, data.size())));
        if (body.size() >= kMaxErrorBodyBytes) task->cancel();
        return;
    }
    // A parser failure is stored on the request before the cancel, so completeAttempt reports this
    // error rather than the cancelled transfer.
    auto consumed = request->responseParser()->consumeHttpResponseBody(data);
    if (consumed->error()) {
        HOS_LOG_ERROR("consume data error: %s", consumed->error()->description().c_str());
        request->setError(consumed->error());
        task->cancel();
        return;
    }
    // Progress gets this chunk's length, the running total and the expected length, or -1 when
    // there is no response.
    if (request->downloadProgress()) {
        const auto length = static_cast<std::int64_t>(data.size());
        request->setPayloadTotalBytesWritten(request->payloadTotalBytesWritten() + length);
        auto response = task->response();
        request->downloadProgress()(length, request->payloadTotalBytesWritten(),
                                    response ? response->expectedContentLength() : -1);
    }
}

// Passes the session's upload counts to the request's upload progress block unchanged.
void HOSNetworking::didSendBodyData(const SessionPtr&, const TaskPtr& task, std::int64_t bytesSent,
                                    std::int64_t totalBytesSent, std::int64_t totalBytesExpectedToSend) {
    auto request = sessionDelagateManager_.objectForKey(*task);
    if (request && request->uploadProgress())
        request->uploadProgress()(bytesSent, totalBytesSent, totalBytesExpectedToSend);
}

void HOSNetworking::didReceiveChallenge(const SessionPtr&, const TaskPtr& task,
                                        const platform::URLAuthenticationChallenge& challenge,
                                        ChallengeCompletion completion) {
    using Challenge = platform::URLAuthenticationChallenge;
    // The Host header names the domain to check, falling back to the URL's host when the header is
    // absent or empty.
    const auto request = task->currentRequest();
    std::optional<std::string> domain = request.valueForHTTPHeaderField("Host");
    if (!domain || domain->empty()) domain = request.url().host();
    // A server trust that passes evaluation is accepted with a credential for it; any other
    // challenge gets the session's default handling.
    if (challenge.authenticationMethod() == Challenge::kAuthenticationMethodServerTrust && challenge.serverTrust() &&
        evaluateServerTrust(*challenge.serverTrust(), domain)) {
        completion(Challenge::Disposition::UseCredential,
                   platform::URLCredential::credentialForTrust(challenge.serverTrust()));
        return;
    }
    completion(Challenge::Disposition::PerformDefaultHandling, nullptr);
}

// Evaluates the trust against the host alone; the other two evaluation fields are left unset.
bool HOSNetworking::evaluateServerTrust(const platform::ServerTrust& trust, const std::optional<std::string>& domain) {
    // A "Host" header may carry a port; the certificate names the host alone.
    std::optional<std::string> host = domain;
    // A bracketed IPv6 host loses its brackets and port, so "[::1]:443" becomes "::1"; any other
    // value loses everything from the first colon, so "example.com:8443" becomes "example.com".
    if (host && !host->empty() && host->front() == '[')
        host = host->substr(1, host->find(']') == std::string::npos ? std::string::npos : host->find(']') - 1);
    else if (host && !host->empty())
        host = host->substr(0, host->find(':'));
    return trust.evaluate({host, std::nullopt, std::nullopt}).trusted;
}

void HOSNetworking::didCompleteWithError(const SessionPtr&, const TaskPtr& task, platform::ErrorPtr error) {
    // Taking the request out of the map makes this the only path that completes it; if it is
    // already gone, the cancel path reported it and only the task id is logged.
    auto request = sessionDelagateManager_.take(*task);
    if (!request) {
        HOS_LOG_VERBOSE("delegate: %" PRIu64, task->taskIdentifier());
        return;
    }
    auto response = task->response();
    // A parsable Date header updates the clock skew used for later requests; a missing or bad one
    // is only logged.
    const auto date = response ? response->valueForHTTPHeaderField("Date") : std::nullopt;
    if (notEmpty(date)) {
        if (!hos_setClockSkewFromServerDate(date)) HOS_LOG_ERROR("%s", "date header can not be parsed");
    } else {
        HOS_LOG_ERROR("%s", "date header does not exist, unable to adjust the time skew");
    }
    // A background upload's status is set from the final response here as well, since such a task
    // may deliver no body.
    if (request->isBackgroundUploadFileTask()) {
        const bool ok = response && isSuccessfulStatus(response->statusCode());
        if (ok) request->responseParser()->consumeHttpResponse(response);
        request->setIsHttpRequestNotSuccessResponse(!ok);
    }
    completeAttempt(request, task, std::move(error));
}

// Turns one finished attempt into a result, a reported failure or a scheduled retry.
void HOSNetworking::completeAttempt(const HOSNetworkingRequestDelegatePtr& request, const TaskPtr& task,
                                    platform::ErrorPtr sessionError) {
    auto response = task->response();
    platform::ErrorPtr failure;
    // A failed reply whose body was cut short here ends as that reply, not
    // as the cancelled transfer the cut leaves behind.
    const bool errorBodyCut = request->isHttpRequestNotSuccessResponse() &&
                              request->httpRequestNotSuccessResponseBody().size() >= kMaxErrorBodyBytes;
    // The first error stored on the request wins; the session's error is recorded only when there
    // is none yet and the cancel did not come from the error-body cap.
    if (!request->error() && sessionError && !errorBodyCut) request->setError(sessionError);
    // A cancel, whether from the request or from the transport, skips the shrunk-file check.
    const bool cancelled = request->isRequestCancelled() ||
                           (sessionError && sessionError->domain() == platform::URLError::kDomain &&
                            sessionError->code() == static_cast<std::int64_t>(platform::URLError::Cancelled));
    if (auto cutShort = cancelled ? nullptr : uploadFileCutShort(*request, *task, sessionError)) {
        // Not retried: the next attempt would send the same shorter file.
        if (request->completionHandler()) request->completionHandler()(nullptr, cutShort);
        return;
    }
    // Client and server errors pass through unchanged, a transport cancel becomes
    // HOSCancelledTransportError and any other error becomes HOSNetworkError.
    if (const auto& error = request->error()) {
        HOS_LOG_DEBUG("networking request completed with error: %s", error->description().c_str());
        if (error->domain() == HOSClientErrorDomain || error->domain() == HOSServerErrorDomain)
            failure = error;  // a body-sink failure keeps its own message
        else if (error->domain() == platform::URLError::kDomain && error->code() == static_cast<std::int64_t>(platform::URLError::Cancelled))
            failure = HOSCancelledTransportError(*error);
        else
            failure = HOSNetworkError(*error);
    } else if (request->isHttpRequestNotSuccessResponse()) {
        // A failed reply with no stored error is built from its status, collected body and
        // Location header.
        failure = errorForFailedReply(response ? response->statusCode() : 0,
                                      request->httpRequestNotSuccessResponseBody(),
                                      response ? response->valueForHTTPHeaderField("Location") : std::nullopt);
    }
    // Success path: the parser builds the result, and its own resultError travels alongside it.
    if (!failure) {
        auto& parser = *request->responseParser();
        HOSResultPtr result;
        platform::ErrorPtr resultError;
        // Nothing may leave here unreported: the session only logs what a
        // callback throws, and the request's waiters would wait for ever.
        try {
            result = parser.constructResultObject();
            resultError = parser.resultError();
        } catch (const std::bad_alloc&) {
            // The message names the operation and the bytes received, falling back to "storage"
            // when the operation is not known.
            const HOSOperation* operation = hosOperation(parser.operationTypeForThisParser());
            std::string message = std::string("Out of memory for the ") + (operation ? operation->name : "storage") +
                                  " reply: the result could not be built from its " +
                                  std::to_string(task->countOfBytesReceived()) + " bytes";
            HOS_LOG_ERROR("%s", message.c_str());
            result = nullptr;
            resultError = HOSOutOfMemoryError(std::move(message));
        } catch (const std::exception& e) {
            HOS_LOG_ERROR("Catch exception - %s", e.what());
            result = nullptr;
            resultError = HOSCaughtExceptionError(e.what());
        }
        if (request->completionHandler()) request->completionHandler()(result, resultError);
        return;
    }
    // The retry handler decides from the current count, the request, the response and the failure.
    const auto type = request->retryHandler()->shouldRetry(request->currentRetryCount(), *request, response, failure);
    HOS_LOG_VERBOSE("current retry count: %u, retry type: %d", request->currentRetryCount(), static_cast<int>(type));
    // A cancelled request is never retried, whatever the handler decided.
    if (type == HOSRetryTypeNoRetry || request->isRequestCancelled()) {
        if (request->completionHandler()) request->completionHandler()(nullptr, failure);
        return;
    }
    // The clock-skew fix goes first in the interceptor list, so it runs before the others on the
    // next attempt.
    if (type == HOSRetryTypeFixClockSkew)
        request->mutableInterceptors().insert(request->mutableInterceptors().begin(),
                                              std::make_shared<HOSTimeSkewedFixingInterceptor>());
    // The delay is computed from the count before it is increased.
    const double delay = request->retryHandler()->timeIntervalForRetry(request->currentRetryCount(), type);
    request->setCurrentRetryCount(request->currentRetryCount() + 1);
    // If the networking object is gone when the retry fires, the failure is reported instead of
    // starting a new attempt.
    std::weak_ptr<HOSNetworking> weakSelf = shared_from_this();
    auto retry = [weakSelf, request, failure] {
        auto self = weakSelf.lock();
        if (request->retryCallback()) request->retryCallback()();
        // The request is reset before it is started again, so state from the failed attempt does
        // not carry over.
        request->reset();
        if (self)
            self->dataTaskWithDelegate(request);
        else if (request->completionHandler())
            request->completionHandler()(nullptr, failure);
    };
    // A timer rather than a sleep: the delegate queue's thread goes back to
    // the other transfers while this request waits.
    if (delay > 0)
        platform::DispatchQueue::global()->after(delay, std::move(retry));
    else
        retry();
}

// A status of zero means there was no HTTP reply and becomes a client error; otherwise the body is
// read as XML into the error's information.
platform::ErrorPtr HOSNetworking::errorForFailedReply(int statusCode, const platform::Bytes& body,
                                                     const std::optional<std::string>& location) {
    if (statusCode == 0)
        return HOSClientError(HOSClientErrorCodeResponseCodeZero, HOSErrorMessage::kResponseCodeZero);
    const std::string text(body.begin(), body.end());
    HOS_LOG_ERROR("http error response: %s", text.c_str());
    // A body that is not valid XML leaves the information empty rather than failing.
    auto info = HOSXMLDictionary::hos_dictionaryWithXMLString(text).value_or(platform::Dictionary{});
    if (statusCode >= 300 && statusCode < 400 && location) {
        // Said by the client, so it stands over whatever the body claimed.
        info.set(HOSErrorMessageKey, "The service answered " + std::to_string(statusCode) + " with a redirect to " +
                                         *location + ", which was not followed: a storage request goes to its own "
                                                     "origin only");
    }
    return HOSServerError(statusCode, std::move(info));
}

// Compares the local and remote CRC64 of a full, unprocessed transfer and returns nullptr when
// they match or when the check cannot apply.
platform::ErrorPtr HOSNetworking::checkForCrc64WithResult(const HOSResultPtr& result,
                                                         const HOSNetworkingRequestDelegate& request) {
    const auto& http = request.internalRequest();
    const bool ranged = http && http->valueForHTTPHeaderField("Range");
    const bool processed = http && http->url().query() && http->url().query()->find("x-hos-process") != std::string::npos;
    // A ranged read or one processed with x-hos-process returns bytes whose CRC differs from the
    // whole object's, so neither is checked.
    if (!result || !request.crc64Verifiable() || ranged || processed) return nullptr;
    HOS_LOG_VERBOSE("%s", "--- checkForCrc64WithResult --- ");
    if (!notEmpty(result->remoteCRC64ecma())) return nullptr;
    if (!notEmpty(result->localCRC64ecma())) {
        // A file upload uses the CRC read during the transfer; when there was none, or waiting for
        // it failed, the file is read again here synchronously.
        if (request.uploadingFileURL() && !request.uploadingData()) {
            auto helper = request.uploadFileCRC();
            if (!helper || !helper->waitUntilRead()) {
                helper = std::make_shared<HOSInputStreamHelper>(*request.uploadingFileURL());
                helper->syncReadBuffers();
            }
            if (helper->error()) {
                // The bytes on the service are fine as far as we know; what
                // failed is reading them back here, and the caller must hear
                // that the check did not happen rather than a silent pass.
                return platform::Error::make(
                    HOSClientErrorDomain, HOSClientErrorCodeInvalidCRC,
                    platform::Dictionary{{HOSErrorMessageKey, formatCRCError("unknown (the upload file could not be read)",
                                                                             *result->remoteCRC64ecma())}},
                    helper->error());
            }
            // Stored as decimal text, the same form as the remote value it is compared with.
            result->setLocalCRC64ecma(u64Text(helper->crc64()));
        } else {
            result->setLocalCRC64ecma(request.contentCRC());
        }
    }
    // An append's CRC covers only its own body; it is combined with the object's earlier CRC
    // before it is compared with the remote CRC of the whole object.
    if (request.operType() == HOSOperationTypeAppendObject && notEmpty(result->localCRC64ecma())) {
        std::int64_t position = 0;
        if (http && http->url().query()) {
            const auto& query = *http->url().query();
            std::size_t start = 0;
            while (start <= query.size()) {
                auto end = query.find('&', start);
                auto item = query.substr(start, end == std::string::npos ? std::string::npos : end - start);
                // Prefix test: for "append&position=1024" the second item matches and position
                // becomes 1024.
                if (item.rfind("position=", 0) == 0) {
                    position = platform::Value(item.substr(9)).intValue();
                    break;
                }
                if (end == std::string::npos) break;
                start = end + 1;
            }
        }
        if (notEmpty(request.lastCRC())) {
            auto last = parseU64(*request.lastCRC());
            auto local = parseU64(*result->localCRC64ecma());
            const auto next = result->httpResponseHeaderFields().find("x-hos-next-append-position");
            auto* append = dynamic_cast<HOSAppendObjectResult*>(result.get());
            // The next position comes from the typed result, then the response header, and finally
            // the start position itself, which gives a length of zero.
            const std::int64_t nextPosition =
                append ? append->xHosNextAppendPosition() : (next ? next->intValue() : position);
            // If either CRC text fails to parse, the local value stays this body's CRC alone.
            if (last && local) {
                // For example, position 1024 and next position 1536 combine the two CRCs over a
                // 512-byte body.
                const auto length = static_cast<std::uint64_t>(nextPosition - position);
                result->setLocalCRC64ecma(u64Text(HOSUtil::crc64ForCombineCRC1(*last, *local, length)));
            }
        } else if (position != 0) {
            // Without the object's earlier CRC this body's CRC cannot be
            // compared with the whole object's. The service accepted the
            // append; calling it a failure would make a retrying caller
            // append the same bytes twice.
            HOS_LOG_VERBOSE("%s", "append without the previous crc64: the check is skipped");
            return nullptr;
        }
    }
    // The CRCs are compared as decimal strings, so both sides must use the same plain-digit form.
    if (notEmpty(result->localCRC64ecma()) && notEmpty(result->remoteCRC64ecma())) {
        if (*result->localCRC64ecma() == *result->remoteCRC64ecma()) return nullptr;
        return HOSClientError(HOSClientErrorCodeInvalidCRC,
                              formatCRCError(*result->localCRC64ecma(), *result->remoteCRC64ecma()));
    }
    return nullptr;
}

}  // namespace pellix
