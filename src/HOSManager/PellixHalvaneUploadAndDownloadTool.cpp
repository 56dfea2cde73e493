/*
 * Runs the image tool's storage client: one shared instance, built with an endpoint and bucket
 * from the user record or the built-in defaults, whose credential provider calls
 * fetchFederationToken. That getter blocks a background thread while the credential request runs
 * on the main queue; the reply is stored in the download manager and endpoint and bucket are
 * re-read. Uploads build dated object keys and PUT PNG data. Downloads are coalesced through the
 * download manager's in-flight table, so one GET serves every caller of the same endpoint, bucket
 * and key. Caller callbacks go to the main queue, except the immediate failure for an empty key.
 */
#include "HOSManager/PellixHalvaneUploadAndDownloadTool.h"

#include <algorithm>

#include "HOSManager/PellixHalvaneDownloadManager.h"
#include "PellixDataManager/PellixDataManagerPrivate.h"
#include "PellixEnvironmenConfig/PellixGlobleConfig.h"
#include "PellixLog/PellixLog.h"
#include "PellixProxyInfo/PellixProxyInfo.h"
#include "platform/Clock.h"
#include "platform/DateFormatter.h"
#include "platform/Device.h"
#include "platform/DispatchQueue.h"
#include "platform/DispatchSemaphore.h"
#include "platform/RunLoop.h"

namespace pellix {

namespace {

// A user-record value replaces a default only when longer than this.
constexpr std::size_t kMinSettingLength = 2;
// The request timeout the pipeline applies when none is configured.
constexpr double kDefaultRequestTimeout = 15;

// The number of live PendingFetch objects, read by pendingCredentialFetches(). A fetch whose
// getter timed out still counts until its reply is handled.
std::atomic<std::size_t> pendingFetches{0};

// Counts one credential fetch for as long as it lives.
struct PendingFetch {
    PendingFetch() { ++pendingFetches; }
    ~PendingFetch() { --pendingFetches; }
    PendingFetch(const PendingFetch&) = delete;
    PendingFetch& operator=(const PendingFetch&) = delete;
};

const char* const kBuiltInFolders[] = {"apk_packages", "contact_management", "head_portrait", "id_cards",
                                       "visitor_images"};

// Called only with types 0 to 4, the indices of kBuiltInFolders, so default stands for 4.
PellixText folderOfReply(const PXRemoteDirectory& dir, std::uint64_t type) {
    switch (type) {
        case 0: return dir.apk_packages();
        case 1: return dir.contact_management();
        case 2: return dir.head_portrait();
        case 3: return dir.id_cards();
        default: return dir.visitor_images();
    }
}

std::string withoutHyphens(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
    return text;
}

void onMain(std::function<void()> block) { platform::DispatchQueue::main()->async(std::move(block)); }

// A task that was cancelled or raised carries no error, but stored nothing.
bool succeeded(const HOSTaskPtr& task) { return !task->error() && !task->isCancelled() && !task->isFaulted(); }

std::string failureText(const HOSTaskPtr& task) {
    if (const auto error = task->error()) return error->description();
    return task->isCancelled() ? "cancelled" : "faulted";
}

}  // namespace

const std::shared_ptr<PellixHalvaneUploadAndDownloadTool>& PellixHalvaneUploadAndDownloadTool::sharedManager() {
    static const auto* tool =
        new std::shared_ptr<PellixHalvaneUploadAndDownloadTool>(new PellixHalvaneUploadAndDownloadTool);
    return *tool;
}

PellixHalvaneUploadAndDownloadTool::PellixHalvaneUploadAndDownloadTool() { _setupConfigHalvaneClient(); }

std::string PellixHalvaneUploadAndDownloadTool::directoryString() const {
    std::lock_guard guard(lock_);
    return directoryString_;
}

void PellixHalvaneUploadAndDownloadTool::setDirectoryString(std::string value) {
    std::lock_guard guard(lock_);
    directoryString_ = std::move(value);
}

std::string PellixHalvaneUploadAndDownloadTool::halvane_EndPoint() const {
    std::lock_guard guard(lock_);
    return halvane_EndPoint_;
}

std::string PellixHalvaneUploadAndDownloadTool::halvane_BucketName() const {
    std::lock_guard guard(lock_);
    return halvane_BucketName_;
}

// A user value replaces the default only when it is longer than kMinSettingLength: a bucket of
// "ab" keeps the default, while "abc" is used. The user record is read before lock_ is taken; both
// fields are then written under it.
void PellixHalvaneUploadAndDownloadTool::__configBaseSetting() {
    std::string endpoint = kHalvaneUploadDownloadTool_EndPoint;
    std::string bucket = kHalvaneUploadDownloadTool_BucketName;
    if (auto user = PellixProxyInfo::sharedInstance()->userInfo()) {
        if (const auto& e = user->hos_endpoint(); e && e->size() > kMinSettingLength) endpoint = *e;
        if (const auto& b = user->hos_bucket(); b && b->size() > kMinSettingLength) bucket = *b;
    }
    std::lock_guard guard(lock_);
    halvane_EndPoint_ = std::move(endpoint);
    halvane_BucketName_ = std::move(bucket);
}

void PellixHalvaneUploadAndDownloadTool::_setupConfigHalvaneClient() {
    __configBaseSetting();
    auto provider = std::make_shared<HOSFederationCredentialProvider>(&fetchFederationToken);
    auto configuration = std::make_shared<HOSClientConfiguration>();
    configuration->setMaxRetryCount(3);
    configuration->setTimeoutIntervalForRequest(60);
    // 24 * 60 * 60 = 86400 seconds: a whole transfer may take up to a day, while each request gets
    // 60 seconds.
    configuration->setTimeoutIntervalForResource(24 * 60 * 60);
    // The client receives the endpoint as read now; this call is not repeated when
    // __configBaseSetting later changes halvane_EndPoint().
    halvaneClient_ = std::make_shared<HOSClient>(halvane_EndPoint(), provider, configuration);
}

std::size_t PellixHalvaneUploadAndDownloadTool::pendingCredentialFetches() { return pendingFetches.load(); }

// Returns null at once on the main thread, and null when no reply comes within the wait. Otherwise
// it returns the slot's token, which is also null when the request failed or the reply had no
// credentials.
HOSFederationTokenPtr PellixHalvaneUploadAndDownloadTool::fetchFederationToken() {
    // The platform's answer arrives on the main queue: waiting for it there
    // would wait for ever.
    if (platform::RunLoop::isMainThread()) {
        PellixLog::debug("storage credentials are not fetched on the main thread");
        return nullptr;
    }
    // Counted until the platform's answer (or its failure) has been handled,
    // even when this getter stopped waiting for it earlier.
    struct Slot {
        std::mutex lock;
        std::unique_ptr<PendingFetch> pending = std::make_unique<PendingFetch>();
        HOSFederationTokenPtr token;
        std::shared_ptr<platform::DispatchSemaphore> done = platform::DispatchSemaphore::create(0);
    };
    // The slot is shared with the callback, so a reply that arrives after this getter gave up
    // still has somewhere to write and still releases its PendingFetch.
    auto slot = std::make_shared<Slot>();
    // Sent from the main queue like every other platform request; the
    // pipeline's state is the main thread's.
    onMain([slot] {
        PellixDataManagerPrivate::getHalvaneTokenCompletion(
            [slot](const std::shared_ptr<PXHalvaneInfoClassModel>& info, const PellixErrorPtr& error) {
                if (!error && info) {
                    // The token below is built from the credentials even when setAliModel drops
                    // this reply for an unreadable expiry.
                    PellixHalvaneDownloadManager::sharedManager().setAliModel(info);
                    // A reply without credentials is no token: signing with
                    // empty keys would only fail later and less clearly.
                    if (const auto& c = info->credentials()) {
                        auto token = std::make_shared<HOSFederationToken>();
                        token->setTAccessKey(c->AccessKeyId());
                        token->setTSecretKey(c->AccessKeySecret());
                        token->setTToken(c->SecurityToken());
                        token->setExpirationTimeInGMTFormat(c->Expiration());
                        std::lock_guard guard(slot->lock);
                        slot->token = std::move(token);
                    }
                    sharedManager()->__configBaseSetting();
                }
                {
                    std::lock_guard guard(slot->lock);
                    // The count is lowered before the semaphore is signalled, so the woken
                    // getter's caller no longer sees this fetch counted.
                    slot->pending.reset();
                }
                slot->done->signal();
            });
    });
    double timeout = PellixGlobleConfig::sharedInstance()->requestTimeout();
    // The negated test also catches NaN: a timeout of 0, a negative one or NaN becomes 15 seconds,
    // and the wait is that plus kCredentialWaitMargin.
    if (!(timeout > 1e-7)) timeout = kDefaultRequestTimeout;
    if (!slot->done->waitSeconds(timeout + kCredentialWaitMargin)) {
        PellixLog::debug("storage credentials did not arrive in time");
        return nullptr;
    }
    std::lock_guard guard(slot->lock);
    return slot->token;
}

void PellixHalvaneUploadAndDownloadTool::refreshHalvaneConfiguration() {
    // Runs on a global queue because fetchFederationToken refuses the main thread. The
    // PendingFetch is made before the hop, so pendingCredentialFetches() counts the refresh from
    // this call on, not only once the block starts.
    auto pending = std::make_shared<PendingFetch>();
    platform::DispatchQueue::global()->async([pending]() mutable {
        auto provider =
            std::dynamic_pointer_cast<HOSFederationCredentialProvider>(sharedManager()->halvaneClient()->credentialProvider());
        if (provider) {
            // Emptying the cache first leaves getToken no stored token to hand back.
            provider->setCachedToken(nullptr);
            provider->getToken(nullptr);
        }
        pending.reset();
    });
}

// Builds folder/userId/yyyyMMdd/name. A type outside 0 to 4, including any negative one (which the
// cast turns into a huge number), leaves the folder empty, so the key starts with "/". For type 2
// the folder is head_portrait unless the held reply names another.
std::string PellixHalvaneUploadAndDownloadTool::__getImageObjectKeyWithDirectoryType(std::int64_t directoryType) {
    const auto type = static_cast<std::uint64_t>(directoryType);
    std::string folder;
    if (type < std::size(kBuiltInFolders)) {
        folder = kBuiltInFolders[type];
        if (auto model = PellixHalvaneDownloadManager::sharedManager().aliModel(); model && model->remoteDir()) {
            if (auto named = folderOfReply(*model->remoteDir(), type)) folder = *named;
        }
    }
    // Without a user or a user_id, the key carries the literal text "(null)".
    std::string userId = "(null)";
    if (auto user = PellixProxyInfo::sharedInstance()->userInfo(); user && user->user_id()) userId = *user->user_id();
    const std::string day = platform::DateFormatter::format(platform::Clock::now(), "yyyyMMdd").value_or("");
    const std::string stamp =
        platform::DateFormatter::format(platform::Clock::now(), "yyyy-MM-dd-HH-mm-ss-SSS").value_or("");
    // Hyphens go from both the UUID and the stamp, so the stamp part reads yyyyMMddHHmmssSSS.
    const std::string name = withoutHyphens(platform::Device::makeUUID() + stamp);
    return folder + "/" + userId + "/" + day + "/" + name;
}

// PUTs the bytes as image/png to the bucket read at call time. Success posts the key to the main
// queue; failure posts the failure block with no details, and the reason goes only to the debug
// log. Cancelled or faulted tasks count as failures.
void PellixHalvaneUploadAndDownloadTool::__uploadImageData(const platform::Bytes& imageData,
                                                           const std::string& imageObjectKey, UploadSuccess success,
                                                           UploadFailure failure) {
    PellixLog::verbose("imageObjectKey：" + imageObjectKey);
    const auto& tool = sharedManager();
    auto request = std::make_shared<HOSPutObjectRequest>();
    request->setBucketName(tool->halvane_BucketName());
    request->setObjectKey(imageObjectKey);
    request->setUploadingData(imageData);
    request->setContentType(std::string("image/png"));
    tool->halvaneClient()->putObject(request)->continueWithBlock(
        [imageObjectKey, success, failure](const HOSTaskPtr& task) -> std::any {
            if (!succeeded(task)) {
                PellixLog::debug("upload of " + imageObjectKey + " failed: " + failureText(task));
                if (failure) onMain(failure);
            } else if (success) {
                onMain([success, imageObjectKey] { success(imageObjectKey); });
            }
            return std::any();
        });
}

void PellixHalvaneUploadAndDownloadTool::uploadImageData(const platform::Bytes& imageData, std::int64_t directoryType,
                                                         UploadSuccess success, UploadFailure failure) {
    __uploadImageData(imageData, __getImageObjectKeyWithDirectoryType(directoryType), std::move(success),
                      std::move(failure));
}

void PellixHalvaneUploadAndDownloadTool::uploadImageDatas(const std::vector<platform::Bytes>& imageDatas,
                                                          std::int64_t directoryType, UploadsSuccess success,
                                                          UploadFailure failure) {
    if (imageDatas.empty()) {
        // Nothing to store is stored: the caller still hears once.
        if (success) onMain([success] { success({}); });
        return;
    }
    // Outcomes arrive on the main queue; the lock keeps the tally sound even
    // so. Keys are kept by image index, so the answer is in image order
    // whatever order the uploads finish in.
    struct Tally {
        std::mutex lock;
        std::size_t finished = 0;
        bool allSucceeded = true;
        std::vector<std::string> keys;
    };
    auto tally = std::make_shared<Tally>();
    tally->keys.resize(imageDatas.size());
    const std::size_t total = imageDatas.size();
    // Both blocks passed below are set, so each upload calls finish once, and the call that brings
    // finished to total answers. Example: with three images where the second fails, the last
    // outcome to arrive calls failure once, even though two objects were stored, and success is
    // never called. Callbacks run outside the lock.
    auto finish = [tally, total, success, failure](std::optional<std::size_t> index, const std::string& key) {
        bool last;
        bool succeeded;
        std::vector<std::string> keys;
        {
            std::lock_guard guard(tally->lock);
            if (index) {
                tally->keys[*index] = key;
            } else {
                tally->allSucceeded = false;
            }
            last = ++tally->finished == total;
            succeeded = tally->allSucceeded;
            if (last && succeeded) keys = tally->keys;
        }
        if (!last) return;
        if (succeeded) {
            if (success) success(keys);
        } else if (failure) {
            failure();
        }
    };
    for (std::size_t i = 0; i < total; ++i) {
        // Every image gets a fresh UUID and timestamp, plus its position from 1: two images give
        // keys ending in 1 and 2.
        const std::string key = __getImageObjectKeyWithDirectoryType(directoryType) + std::to_string(i + 1);
        __uploadImageData(
            imageDatas[i], key, [finish, i](const std::string& stored) { finish(i, stored); },
            [finish] { finish(std::nullopt, std::string()); });
    }
}

void PellixHalvaneUploadAndDownloadTool::downloadWithImageObjectKey(const PellixText& imageObjectKey,
                                                                    DownloadSuccess success, DownloadFailure failure) {
    // A null or empty key fails at once on the caller's thread, not the main queue, and the key is
    // handed back as given.
    if (!imageObjectKey || imageObjectKey->empty()) {
        if (failure) failure(imageObjectKey);
        return;
    }
    const std::string key = *imageObjectKey;
    const auto& tool = sharedManager();
    // The bucket is read once: the download joined or started is the one
    // the request goes to, whatever the account's bucket becomes meanwhile.
    const PellixHalvaneDownloadManager::DownloadTarget target{tool->halvaneClient()->endpoint(),
                                                              tool->halvane_BucketName(), key};
    auto& manager = PellixHalvaneDownloadManager::sharedManager();
    PellixHalvaneDownloadManager::Waiter waiter;
    // The wrappers hand failure the key as PellixText. A block left unset stays empty and is
    // skipped at delivery.
    if (success) waiter.success = [success](const platform::Bytes& data, const std::string& k) { success(data, k); };
    if (failure) waiter.failure = [failure](const std::string& k) { failure(PellixText(k)); };
    // True means a GET for this endpoint, bucket and key is already running. This caller is now
    // one of its waiters and nothing more starts.
    if (manager.joinOrStartWithKey(target, std::move(waiter))) return;

    auto request = std::make_shared<HOSGetObjectRequest>();
    request->setBucketName(target.bucket);
    request->setObjectKey(key);
    tool->halvaneClient()->getObject(request)->continueWithBlock([key, target](const HOSTaskPtr& task) -> std::any {
        // Taken out of the in-flight table before the callers hear: a
        // download asked for after this starts afresh.
        auto waiters = PellixHalvaneDownloadManager::sharedManager().safelyRemoveWithKey(target);
        std::optional<platform::Bytes> data;
        if (!succeeded(task)) {
            PellixLog::debug("download of " + key + " failed: " + failureText(task));
        } else {
            const auto* result = task->resultAs<HOSResultPtr>();
            auto get = result ? std::dynamic_pointer_cast<HOSGetObjectResult>(*result) : nullptr;
            // A successful task with no GetObject result or no data still counts as success and
            // delivers empty bytes.
            data = get && get->downloadedData() ? *get->downloadedData() : platform::Bytes();
        }
        // Waiters hear on the main queue, in the order they joined, each once: success with the
        // bytes, or failure with the key.
        onMain([waiters = std::move(waiters), data = std::move(data), key] {
            for (const auto& w : waiters) {
                if (data) {
                    if (w.success) w.success(*data, key);
                } else if (w.failure) {
                    w.failure(key);
                }
            }
        });
        return std::any();
    });
}

}  // namespace pellix
