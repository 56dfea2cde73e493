/*
 * Implements a manager that owns one platform URL session, which runs on a one-at-a-time operation
 * queue, and acts as that session's delegate. Each task factory wraps a new platform task and
 * builds a per-task delegate that holds the completion handler, a snapshot of the serializer and
 * the progress blocks. It files that delegate, with two notification-observer tokens, in a map
 * keyed by the platform task pointer. Session callbacks look the delegate up by that pointer,
 * forward to it, then call any override block read from a locked snapshot; completion removes the
 * map entry first. Properties are guarded by propertyMutex_ and the task map by lock_.
 */
#include "TVNetworking/TVURLSessionManager.h"

#include <algorithm>
#include <cstdio>

#include "TVNetworking/TVJSONResponseSerializer.h"
#include "TVNetworking/TVNetworkingSupport.h"

namespace pellix {

using platform::URLAuthenticationChallenge;
using platform::URLSessionTask;

// Returns one process-wide group. The shared_ptr is allocated once and never destroyed, so it
// stays usable even from code running during static destruction.
std::shared_ptr<platform::DispatchGroup> url_session_manager_completion_group() {
    static auto* group = new std::shared_ptr<platform::DispatchGroup>(platform::DispatchGroup::create());
    return *group;
}

// Same never-destroyed pattern as the completion group, but for a concurrent queue created once
// per process on first call.
std::shared_ptr<platform::DispatchQueue> url_session_manager_processing_queue() {
    static auto* queue = new std::shared_ptr<platform::DispatchQueue>(
        platform::DispatchQueue::concurrent("com.tessvale.networking.session.manager.processing"));
    return *queue;
}

// Construction is split in two because setUp calls shared_from_this(), which needs the object to
// be owned by a shared_ptr already. Calling setUp from a constructor would have no owner yet.
std::shared_ptr<TVURLSessionManager> TVURLSessionManager::create(
    std::optional<platform::URLSessionConfiguration> configuration) {
    auto manager = std::shared_ptr<TVURLSessionManager>(new TVURLSessionManager());
    manager->setUp(std::move(configuration));
    return manager;
}

// The operation queue must exist before the session, since the session is created on it. Passing
// shared_from_this() makes the session hold this manager until it is invalidated.
void TVURLSessionManager::setUp(std::optional<platform::URLSessionConfiguration> configuration) {
    sessionConfiguration_ =
        configuration ? std::move(*configuration) : platform::URLSessionConfiguration::defaultSessionConfiguration();
    operationQueue_ = platform::OperationQueue::create();
    // One concurrent operation means session callbacks, override blocks and progress blocks run
    // one at a time.
    operationQueue_->setMaxConcurrentOperationCount(1);
    session_ = platform::URLSession::sessionWithConfiguration(sessionConfiguration_, shared_from_this(),
                                                              operationQueue_);
    // The default serializer parses JSON; the reachability manager is the shared one rather than a
    // per-manager instance.
    responseSerializer_ = TVJSONResponseSerializer::serializer();
    securityPolicy_ = TVSecurityPolicy::defaultPolicy();
    reachabilityManager_ = TVNetworkReachabilityManager::sharedManager();
    // Sessions here never outlive the process, so a new session has no tasks
    // of an earlier launch to adopt.
}

// Drops the resume and suspend observers of every task still in the map, so the notification
// center keeps no callbacks for a destroyed manager.
TVURLSessionManager::~TVURLSessionManager() {
    std::lock_guard lock(lock_);
    for (auto& [key, entry] : mutableTaskDelegatesKeyedByTaskIdentifier_) {
        platform::NotificationCenter::defaultCenter().removeObserver(entry.resumeToken);
        platform::NotificationCenter::defaultCenter().removeObserver(entry.suspendToken);
    }
}

// Each getter and setter below takes propertyMutex_, so a value read on one thread is never
// half-written by another.
std::shared_ptr<TVURLResponseSerialization> TVURLSessionManager::responseSerializer() const {
    std::lock_guard lock(propertyMutex_);
    return responseSerializer_;
}

void TVURLSessionManager::setResponseSerializer(std::shared_ptr<TVURLResponseSerialization> serializer) {
    // A null serializer fails the assertion before the lock is taken.
    TVParameterAssert(serializer != nullptr, "responseSerializer");
    std::lock_guard lock(propertyMutex_);
    responseSerializer_ = std::move(serializer);
}

std::optional<std::int64_t> TVURLSessionManager::maximumResponseBodyLength() const {
    std::lock_guard lock(propertyMutex_);
    return maximumResponseBodyLength_;
}

void TVURLSessionManager::setMaximumResponseBodyLength(std::optional<std::int64_t> length) {
    std::lock_guard lock(propertyMutex_);
    maximumResponseBodyLength_ = length;
}

std::shared_ptr<TVSecurityPolicy> TVURLSessionManager::securityPolicy() const {
    std::lock_guard lock(propertyMutex_);
    return securityPolicy_;
}

void TVURLSessionManager::setSecurityPolicy(std::shared_ptr<TVSecurityPolicy> policy) {
    std::lock_guard lock(propertyMutex_);
    securityPolicy_ = std::move(policy);
}

std::shared_ptr<TVNetworkReachabilityManager> TVURLSessionManager::reachabilityManager() const {
    std::lock_guard lock(propertyMutex_);
    return reachabilityManager_;
}

void TVURLSessionManager::setReachabilityManager(std::shared_ptr<TVNetworkReachabilityManager> manager) {
    std::lock_guard lock(propertyMutex_);
    reachabilityManager_ = std::move(manager);
}

std::shared_ptr<platform::DispatchQueue> TVURLSessionManager::completionQueue() const {
    std::lock_guard lock(propertyMutex_);
    return completionQueue_;
}

void TVURLSessionManager::setCompletionQueue(std::shared_ptr<platform::DispatchQueue> queue) {
    std::lock_guard lock(propertyMutex_);
    completionQueue_ = std::move(queue);
}

std::shared_ptr<platform::DispatchGroup> TVURLSessionManager::completionGroup() const {
    std::lock_guard lock(propertyMutex_);
    return completionGroup_;
}

void TVURLSessionManager::setCompletionGroup(std::shared_ptr<platform::DispatchGroup> group) {
    std::lock_guard lock(propertyMutex_);
    completionGroup_ = std::move(group);
}

// Returns a copy of all override blocks taken under the lock. Callbacks invoke the copy without
// holding propertyMutex_, so a setter racing with a callback never changes the block already in
// flight.
TVURLSessionManager::Blocks TVURLSessionManager::blocks() const {
    std::lock_guard lock(propertyMutex_);
    return blocks_;
}

// decltype(Blocks::field) makes each setter's parameter the exact std::function type of its field,
// so the header's declaration and this definition must name the same type.
#define TV_BLOCK_SETTER(Setter, field)                  \
    void TVURLSessionManager::Setter(decltype(Blocks::field) block) { \
        std::lock_guard lock(propertyMutex_);             \
        blocks_.field = std::move(block);                 \
    }
TV_BLOCK_SETTER(setSessionDidBecomeInvalidBlock, sessionDidBecomeInvalid)
TV_BLOCK_SETTER(setSessionDidReceiveAuthenticationChallengeBlock, sessionDidReceiveAuthenticationChallenge)
TV_BLOCK_SETTER(setTaskNeedNewBodyStreamBlock, taskNeedNewBodyStream)
TV_BLOCK_SETTER(setTaskWillPerformHTTPRedirectionBlock, taskWillPerformHTTPRedirection)
TV_BLOCK_SETTER(setTaskDidReceiveAuthenticationChallengeBlock, taskDidReceiveAuthenticationChallenge)
TV_BLOCK_SETTER(setTaskDidSendBodyDataBlock, taskDidSendBodyData)
TV_BLOCK_SETTER(setTaskDidCompleteBlock, taskDidComplete)
TV_BLOCK_SETTER(setDataTaskDidReceiveResponseBlock, dataTaskDidReceiveResponse)
TV_BLOCK_SETTER(setDataTaskDidReceiveDataBlock, dataTaskDidReceiveData)
TV_BLOCK_SETTER(setDownloadTaskDidFinishDownloadingBlock, downloadTaskDidFinishDownloading)
TV_BLOCK_SETTER(setDownloadTaskDidWriteDataBlock, downloadTaskDidWriteData)
#undef TV_BLOCK_SETTER

void TVURLSessionManager::invalidateSessionCancelingTasks(bool cancelPendingTasks) {
    // invalidateAndCancel cancels running tasks at once; finishTasksAndInvalidate lets them
    // finish, and either way no new task can be started afterwards.
    if (cancelPendingTasks)
        session_->invalidateAndCancel();
    else
        session_->finishTasksAndInvalidate();
}

std::string TVURLSessionManager::taskDescriptionForSessionTasks() const {
    // 32 bytes is room enough for a pointer printed with "%p" plus its terminator.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(this));
    return buf;
}

// If the text exceeds 160 bytes, snprintf truncates it rather than overflowing the buffer.
std::string TVURLSessionManager::description() const {
    char buf[160];
    std::snprintf(buf, sizeof buf, "<TVURLSessionManager: %p, session: %p, operationQueue: %p>",
                  static_cast<const void*>(this), static_cast<const void*>(session_.get()),
                  static_cast<const void*>(operationQueue_.get()));
    return buf;
}

// Only the configuration carries over; the new manager gets fresh defaults for serializer, policy,
// blocks and queues from setUp.
std::shared_ptr<TVURLSessionManager> TVURLSessionManager::copy() const { return create(sessionConfiguration_); }

void TVURLSessionManager::encodeWithCoder(platform::Dictionary& coder) const {
    // Only configurations with an identifier are written, so a default-configuration manager
    // encodes nothing.
    if (const auto& identifier = sessionConfiguration_.identifier()) coder.set("identifier", *identifier);
}

platform::URLSessionConfiguration TVURLSessionManager::configurationFromCoder(const platform::Dictionary& coder) {
    // A missing or non-string "identifier" falls back to the default configuration rather than
    // failing.
    if (const auto* identifier = coder.find("identifier"); identifier && identifier->isString())
        return platform::URLSessionConfiguration::backgroundSessionConfiguration(identifier->asString());
    return platform::URLSessionConfiguration::defaultSessionConfiguration();
}

std::shared_ptr<TVURLSessionManager> TVURLSessionManager::initWithCoder(const platform::Dictionary& coder) {
    return create(configurationFromCoder(coder));
}

// ---- Tasks ----

std::shared_ptr<TVURLSessionManagerTaskDelegate> TVURLSessionManager::addDelegate(
    const TVURLSessionTaskPtr& task, TVURLSessionCompletionHandler completionHandler) {
    // Each task gets its own delegate, which holds only a weak reference back to the manager.
    auto delegate = TVURLSessionManagerTaskDelegate::create(task);
    delegate->setManager(weak_from_this());
    delegate->setCompletionHandler(std::move(completionHandler));
    // Bound now: a serializer installed later serves later requests only.
    delegate->setResponseSerializer(responseSerializer());
    // Like the serializer, the body-length limit is captured at creation, so changing it later
    // does not affect tasks already made.
    delegate->setMaximumBodyLength(maximumResponseBodyLength());
    // The description is set before registering, so taskDidResume and taskDidSuspend can recognise
    // this manager's tasks by comparing descriptions.
    task->setTaskDescription(taskDescriptionForSessionTasks());
    setDelegate(delegate, task);
    return delegate;
}

void TVURLSessionManager::setDelegate(const std::shared_ptr<TVURLSessionManagerTaskDelegate>& delegate,
                                      const TVURLSessionTaskPtr& task) {
    TVParameterAssert(task != nullptr, "task");
    TVParameterAssert(delegate != nullptr, "delegate");
    // The observers capture a weak reference, so registering them does not keep the manager alive.
    // They do nothing once the manager is gone.
    std::weak_ptr<TVURLSessionManager> weakSelf = weak_from_this();
    auto& center = platform::NotificationCenter::defaultCenter();
    Entry entry;
    entry.delegate = delegate;
    std::lock_guard lock(lock_);
    // Observers are filtered to notifications whose object is this wrapper, so notifications for
    // other tasks never reach these callbacks.
    entry.resumeToken = center.addObserver(TVNSURLSessionTaskDidResumeNotification, task.get(), nullptr,
                                           [weakSelf](const platform::Notification& n) {
                                               if (auto self = weakSelf.lock()) self->taskDidResume(n);
                                           });
    entry.suspendToken = center.addObserver(TVNSURLSessionTaskDidSuspendNotification, task.get(), nullptr,
                                            [weakSelf](const platform::Notification& n) {
                                                if (auto self = weakSelf.lock()) self->taskDidSuspend(n);
                                            });
    // The key is the platform task's address, not its identifier, which matches the
    // delegateForTask lookups made from session callbacks that receive the platform task.
    mutableTaskDelegatesKeyedByTaskIdentifier_[task->platformTask().get()] = std::move(entry);
}

// Returns null for a task this manager never registered or has already removed on completion.
std::shared_ptr<TVURLSessionManagerTaskDelegate> TVURLSessionManager::delegateForTask(const TaskPtr& task) const {
    TVParameterAssert(task != nullptr, "task");
    std::lock_guard lock(lock_);
    auto it = mutableTaskDelegatesKeyedByTaskIdentifier_.find(task.get());
    return it == mutableTaskDelegatesKeyedByTaskIdentifier_.end() ? nullptr : it->second.delegate;
}

// Does nothing for an unknown task. The entry is moved out under lock_, and its observers are
// removed only after the lock is released, so the notification center is never called while the
// map is locked.
void TVURLSessionManager::removeDelegateForTask(const TaskPtr& task) {
    TVParameterAssert(task != nullptr, "task");
    Entry entry;
    {
        std::lock_guard lock(lock_);
        auto it = mutableTaskDelegatesKeyedByTaskIdentifier_.find(task.get());
        if (it == mutableTaskDelegatesKeyedByTaskIdentifier_.end()) return;
        entry = std::move(it->second);
        mutableTaskDelegatesKeyedByTaskIdentifier_.erase(it);
    }
    platform::NotificationCenter::defaultCenter().removeObserver(entry.resumeToken);
    platform::NotificationCenter::defaultCenter().removeObserver(entry.suspendToken);
}

// Prefers the wrapper that the factory returned, so override blocks see the same object the caller
// holds. An unknown task gets a fresh wrapper.
TVURLSessionTaskPtr TVURLSessionManager::wrapperFor(const TaskPtr& task) const {
    if (auto delegate = delegateForTask(task)) return delegate->task();
    return TVURLSessionTask::wrap(task);
}

void TVURLSessionManager::taskDidResume(const platform::Notification& notification) {
    // The notification object is assumed to be a TVURLSessionTask. A null object, or a task
    // described by another manager, is ignored.
    auto task = std::static_pointer_cast<TVURLSessionTask>(notification.object());
    if (!task || task->taskDescription() != taskDescriptionForSessionTasks()) return;
    // Reposts on the main queue, so observers of the library's resume notification always run
    // there, whatever thread resumed the task.
    platform::DispatchQueue::main()->async([task] {
        platform::NotificationCenter::defaultCenter().post(TVNetworkingTaskDidResumeNotification, task);
    });
}

void TVURLSessionManager::taskDidSuspend(const platform::Notification& notification) {
    auto task = std::static_pointer_cast<TVURLSessionTask>(notification.object());
    if (!task || task->taskDescription() != taskDescriptionForSessionTasks()) return;
    platform::DispatchQueue::main()->async([task] {
        platform::NotificationCenter::defaultCenter().post(TVNetworkingTaskDidSuspendNotification, task);
    });
}

// The lock covers only the collection step; sorting and the kind and identifier calls it makes
// happen after the lock is released.
std::vector<TVURLSessionTaskPtr> TVURLSessionManager::tasksOfKind(std::optional<URLSessionTask::Kind> kind) const {
    std::vector<TVURLSessionTaskPtr> found;
    {
        std::lock_guard lock(lock_);
        for (const auto& [key, entry] : mutableTaskDelegatesKeyedByTaskIdentifier_) {
            const auto& task = entry.delegate->task();
            if (!kind || task->kind() == *kind) found.push_back(task);
        }
    }
    // Every task here is of this manager's one session, so its identifier
    // gives the creation order; "all" groups data, upload and download tasks
    // in that order.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return a->kind() != b->kind() ? a->kind() < b->kind() : a->taskIdentifier() < b->taskIdentifier();
    });
    return found;
}

std::vector<TVURLSessionTaskPtr> TVURLSessionManager::tasks() const { return tasksOfKind(std::nullopt); }
std::vector<TVURLSessionTaskPtr> TVURLSessionManager::dataTasks() const {
    return tasksOfKind(URLSessionTask::Kind::Data);
}
std::vector<TVURLSessionTaskPtr> TVURLSessionManager::uploadTasks() const {
    return tasksOfKind(URLSessionTask::Kind::Upload);
}
std::vector<TVURLSessionTaskPtr> TVURLSessionManager::downloadTasks() const {
    return tasksOfKind(URLSessionTask::Kind::Download);
}

TVURLSessionTaskPtr TVURLSessionManager::dataTaskWithRequest(const platform::URLRequest& request,
                                                             TVURLSessionCompletionHandler completionHandler) {
    return dataTaskWithRequest(request, nullptr, nullptr, std::move(completionHandler));
}

TVURLSessionTaskPtr TVURLSessionManager::dataTaskWithRequest(const platform::URLRequest& request,
                                                             TVProgressBlock uploadProgress,
                                                             TVProgressBlock downloadProgress,
                                                             TVURLSessionCompletionHandler completionHandler) {
    // Both progress blocks are set after addDelegate has registered the task. Since tasks come
    // back suspended, no progress can arrive before the blocks are in place.
    auto task = TVURLSessionTask::wrap(session_->dataTaskWithRequest(request));
    auto delegate = addDelegate(task, std::move(completionHandler));
    delegate->setUploadProgressBlock(std::move(uploadProgress));
    delegate->setDownloadProgressBlock(std::move(downloadProgress));
    return task;
}

TVURLSessionTaskPtr TVURLSessionManager::uploadTaskWithRequest(const platform::URLRequest& request,
                                                               const platform::URL& fromFile,
                                                               TVProgressBlock uploadProgress,
                                                               TVURLSessionCompletionHandler completionHandler) {
    auto platformTask = session_->uploadTaskWithRequest(request, fromFile);
    // Retries only when the flag is set and the configuration has an identifier, which only
    // background configurations carry here. The session is asked at most four times in all.
    if (!platformTask && attemptsToRecreate_ && sessionConfiguration_.identifier())
        for (int attempt = 0; attempt < 3 && !platformTask; ++attempt)
            platformTask = session_->uploadTaskWithRequest(request, fromFile);
    // When the session never yields a task, no delegate or observers are registered and the caller
    // gets nullptr.
    if (!platformTask) return nullptr;
    auto task = TVURLSessionTask::wrap(platformTask);
    addDelegate(task, std::move(completionHandler))->setUploadProgressBlock(std::move(uploadProgress));
    return task;
}

TVURLSessionTaskPtr TVURLSessionManager::uploadTaskWithRequest(const platform::URLRequest& request,
                                                               platform::Bytes bodyData,
                                                               TVProgressBlock uploadProgress,
                                                               TVURLSessionCompletionHandler completionHandler) {
    auto task = TVURLSessionTask::wrap(session_->uploadTaskWithRequest(request, std::move(bodyData)));
    addDelegate(task, std::move(completionHandler))->setUploadProgressBlock(std::move(uploadProgress));
    return task;
}

TVURLSessionTaskPtr TVURLSessionManager::uploadTaskWithStreamedRequest(
    const platform::URLRequest& request, TVProgressBlock uploadProgress,
    TVURLSessionCompletionHandler completionHandler) {
    auto task = TVURLSessionTask::wrap(session_->uploadTaskWithStreamedRequest(request));
    addDelegate(task, std::move(completionHandler))->setUploadProgressBlock(std::move(uploadProgress));
    return task;
}

TVURLSessionTaskPtr TVURLSessionManager::downloadTaskWithRequest(const platform::URLRequest& request,
                                                                 TVProgressBlock downloadProgress,
                                                                 DestinationBlock destination,
                                                                 TVURLSessionCompletionHandler completionHandler) {
    // This repeats addDelegate's steps by hand, minus the body-length limit, and installs the
    // destination as the delegate's finish handler rather than a manager-wide block.
    auto task = TVURLSessionTask::wrap(session_->downloadTaskWithRequest(request));
    auto delegate = TVURLSessionManagerTaskDelegate::create(task);
    delegate->setManager(weak_from_this());
    delegate->setCompletionHandler(std::move(completionHandler));
    delegate->setResponseSerializer(responseSerializer());
    // Without a destination, the delegate's own finish handling applies. With one, the block is
    // handed the temporary location and the task's response and returns where the file should go.
    if (destination)
        delegate->setDownloadTaskDidFinishDownloading(
            [destination](const SessionPtr&, const TVURLSessionTaskPtr& t, const platform::URL& location) {
                return destination(location, t->response());
            });
    // As in addDelegate, the description precedes setDelegate so resume and suspend notifications
    // for this task pass the description check.
    task->setTaskDescription(taskDescriptionForSessionTasks());
    setDelegate(delegate, task);
    delegate->setDownloadProgressBlock(std::move(downloadProgress));
    return task;
}

std::shared_ptr<TVProgress> TVURLSessionManager::uploadProgressForTask(const TVURLSessionTaskPtr& task) const {
    // A null task, or one not registered with this manager, yields null rather than an error.
    if (!task) return nullptr;
    auto delegate = delegateForTask(task->platformTask());
    return delegate ? delegate->uploadProgress() : nullptr;
}

std::shared_ptr<TVProgress> TVURLSessionManager::downloadProgressForTask(const TVURLSessionTaskPtr& task) const {
    if (!task) return nullptr;
    auto delegate = delegateForTask(task->platformTask());
    return delegate ? delegate->downloadProgress() : nullptr;
}

// ---- Session callbacks ----

bool TVURLSessionManager::implements(Method method) const {
    // Reads the block snapshot once. Redirection and response callbacks are claimed only while an
    // override block is set, so without one the session uses its own default handling.
    auto b = blocks();
    switch (method) {
        case Method::WillPerformHTTPRedirection:
            return static_cast<bool>(b.taskWillPerformHTTPRedirection);
        case Method::DidReceiveResponse:
            return static_cast<bool>(b.dataTaskDidReceiveResponse);
        case Method::SessionDidReceiveChallenge:
        case Method::TaskDidReceiveChallenge:
        case Method::NeedNewBodyStream:
            // Challenges and body-stream requests are always claimed, because the methods below
            // have fallbacks of their own: trust evaluation and stream copying.
            return true;
    }
    return false;
}

void TVURLSessionManager::didBecomeInvalid(const SessionPtr& session, platform::ErrorPtr error) {
    // The override runs first; the invalidation notification is posted afterwards, with the
    // session as its object, whether or not a block is set.
    if (auto block = blocks().sessionDidBecomeInvalid) block(session, error);
    platform::NotificationCenter::defaultCenter().post(TVURLSessionDidInvalidateNotification, session);
}

TVURLSessionManager::Disposition TVURLSessionManager::evaluateChallenge(
    const URLAuthenticationChallenge& challenge, platform::URLCredentialPtr& credential) const {
    // Only server-trust challenges that carry a trust object are judged here. Any other method,
    // such as a password challenge, gets default handling.
    if (challenge.authenticationMethod() != URLAuthenticationChallenge::kAuthenticationMethodServerTrust ||
        !challenge.serverTrust())
        return Disposition::PerformDefaultHandling;
    auto policy = securityPolicy();
    // The outcomes are: no policy, or a trust the policy rejects, cancels the challenge; an
    // accepted trust uses its credential; an accepted trust that yields no credential falls back
    // to default handling.
    if (policy && policy->evaluateServerTrust(*challenge.serverTrust(), challenge.host())) {
        credential = platform::URLCredential::credentialForTrust(challenge.serverTrust());
        return credential ? Disposition::UseCredential : Disposition::PerformDefaultHandling;
    }
    return Disposition::CancelAuthenticationChallenge;
}

void TVURLSessionManager::didReceiveChallenge(const SessionPtr& session, const URLAuthenticationChallenge& challenge,
                                              ChallengeCompletion completion) {
    platform::URLCredentialPtr credential;
    Disposition disposition;
    // An override block fully replaces evaluateChallenge and sets the credential itself through
    // the out-parameter.
    if (auto block = blocks().sessionDidReceiveAuthenticationChallenge)
        disposition = block(session, challenge, credential);
    else
        disposition = evaluateChallenge(challenge, credential);
    // Without a completion, the decision is computed but never delivered.
    if (completion) completion(disposition, credential);
}

void TVURLSessionManager::didReceiveChallenge(const SessionPtr& session, const TaskPtr& task,
                                              const URLAuthenticationChallenge& challenge,
                                              ChallengeCompletion completion) {
    platform::URLCredentialPtr credential;
    Disposition disposition;
    if (auto block = blocks().taskDidReceiveAuthenticationChallenge)
        disposition = block(session, wrapperFor(task), challenge, credential);
    else
        disposition = evaluateChallenge(challenge, credential);
    if (completion) completion(disposition, credential);
}

void TVURLSessionManager::willPerformHTTPRedirection(const SessionPtr& session, const TaskPtr& task,
                                                     std::shared_ptr<const platform::HTTPURLResponse> response,
                                                     platform::URLRequest newRequest, RedirectCompletion completion) {
    // By default the redirect is followed unchanged. An override block's result, nullopt included,
    // is passed to the completion exactly as returned.
    std::optional<platform::URLRequest> follow = newRequest;
    if (auto block = blocks().taskWillPerformHTTPRedirection)
        follow = block(session, wrapperFor(task), response, newRequest);
    if (completion) completion(std::move(follow));
}

void TVURLSessionManager::needNewBodyStream(const SessionPtr& session, const TaskPtr& task,
                                            BodyStreamCompletion completion) {
    std::shared_ptr<platform::InputStream> stream;
    // The override block wins; otherwise the request's original body stream is copied; a request
    // with no body stream yields a null stream.
    if (auto block = blocks().taskNeedNewBodyStream)
        stream = block(session, wrapperFor(task));
    else if (const auto& original = task->originalRequest().httpBodyStream())
        stream = original->copy();  // null for a stream that cannot be replayed
    if (completion) completion(std::move(stream));
}

void TVURLSessionManager::didSendBodyData(const SessionPtr& session, const TaskPtr& task, std::int64_t bytesSent,
                                          std::int64_t totalBytesSent, std::int64_t totalBytesExpectedToSend) {
    std::int64_t total = totalBytesExpectedToSend;
    // When the session does not know the total, the request's Content-Length fills it in. For
    // example "2048" gives 2048, and "12abc" gives 12 because stoll stops at the first non-digit.
    if (total == URLSessionTask::kTransferSizeUnknown) {
        if (auto length = task->originalRequest().valueForHTTPHeaderField("Content-Length")) {
            // stoll throws invalid_argument for text with no leading number and out_of_range for
            // values beyond int64, and both are caught here.
            try {
                total = std::stoll(*length);
            } catch (const std::exception&) {
                // An unreadable header leaves the total unknown.
            }
        }
    }
    auto delegate = delegateForTask(task);
    // The delegate's progress update runs before the override block. The block receives the
    // header-derived total, not the session's raw value.
    if (delegate) delegate->didSendBodyData();
    if (auto block = blocks().taskDidSendBodyData)
        block(session, delegate ? delegate->task() : TVURLSessionTask::wrap(task), bytesSent, totalBytesSent, total);
}

void TVURLSessionManager::didCompleteWithError(const SessionPtr& session, const TaskPtr& task,
                                               platform::ErrorPtr error) {
    auto delegate = delegateForTask(task);
    if (delegate) {
        // Out of the lists before its completion can run anywhere, so a
        // completion handler never sees its own task as still pending.
        removeDelegateForTask(task);
        delegate->didCompleteWithError(session, error);
    }
    // This block runs after the delegate has handled completion, and also runs for tasks the
    // manager does not know, with a fresh wrapper.
    if (auto block = blocks().taskDidComplete)
        block(session, delegate ? delegate->task() : TVURLSessionTask::wrap(task), error);
}

void TVURLSessionManager::didReceiveResponse(const SessionPtr& session, const DataTaskPtr& task,
                                             std::shared_ptr<const platform::HTTPURLResponse> response,
                                             ResponseCompletion completion) {
    // Without an override block, every response is allowed.
    ResponseDisposition disposition = ResponseDisposition::Allow;
    if (auto block = blocks().dataTaskDidReceiveResponse) disposition = block(session, wrapperFor(task), response);
    if (completion) completion(disposition);
}

void TVURLSessionManager::didReceiveData(const SessionPtr& session, const DataTaskPtr& task,
                                         const platform::Bytes& data) {
    auto delegate = delegateForTask(task);
    // The delegate gets the bytes first, where it accumulates the body and enforces any
    // body-length limit; the override block sees the same chunk afterwards.
    if (delegate) delegate->didReceiveData(data);
    if (auto block = blocks().dataTaskDidReceiveData)
        block(session, delegate ? delegate->task() : TVURLSessionTask::wrap(task), data);
}

void TVURLSessionManager::didWriteData(const SessionPtr& session, const DownloadTaskPtr& task,
                                       std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                                       std::int64_t totalBytesExpectedToWrite) {
    auto delegate = delegateForTask(task);
    // The delegate is given only the running totals; the per-call byte count goes to the override
    // block alone.
    if (delegate) delegate->didWriteData(totalBytesWritten, totalBytesExpectedToWrite);
    if (auto block = blocks().downloadTaskDidWriteData)
        block(session, delegate ? delegate->task() : TVURLSessionTask::wrap(task), bytesWritten, totalBytesWritten,
              totalBytesExpectedToWrite);
}

void TVURLSessionManager::didFinishDownloadingToURL(const SessionPtr& session, const DownloadTaskPtr& task,
                                                    const platform::URL& location) {
    auto delegate = delegateForTask(task);
    // A manager-wide finish block takes precedence over the delegate's handling whenever it
    // returns a URL.
    if (auto block = blocks().downloadTaskDidFinishDownloading) {
        auto wrapper = delegate ? delegate->task() : TVURLSessionTask::wrap(task);
        if (auto fileURL = block(session, wrapper, location)) {
            // The file is moved to the block's URL. Any move error goes to the delegate with the
            // URL, and returning skips the delegate's own finish handling.
            auto moveError = TVMoveDownloadedFile(wrapper, location, *fileURL);
            if (delegate) delegate->setDownloadFileURL(fileURL, moveError);
            return;
        }
    }
    // Reached when there is no block, or the block returned nullopt; the delegate then handles the
    // temporary file itself.
    if (delegate) delegate->didFinishDownloadingToURL(session, location);
}

}  // namespace pellix
