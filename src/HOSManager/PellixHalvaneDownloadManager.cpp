/*
 * Holds the process-wide credential reply and the table of in-flight downloads, each behind its
 * own mutex. setAliModel stamps a reply with a local expiry text before publishing it, and
 * isExpirationTime parses that text back to judge the time left. The in-flight table pairs a map
 * from target to its waiters with a vector of the same targets in start order. Every method that
 * adds or removes a target changes both under runningLock_, so the two always hold the same set.
 */
#include "HOSManager/PellixHalvaneDownloadManager.h"

#include <algorithm>
#include <cmath>

#include "platform/Clock.h"
#include "platform/DateFormatter.h"

namespace pellix {

namespace {

constexpr const char* kUTCPattern = "yyyy-MM-dd'T'HH:mm:ssZ";
constexpr const char* kLocalPattern = "yyyy-MM-dd HH:mm";
constexpr double kExpiryMarginMinutes = 5;

}  // namespace

PellixHalvaneDownloadManager& PellixHalvaneDownloadManager::sharedManager() {
    static PellixHalvaneDownloadManager* manager = new PellixHalvaneDownloadManager;  // never destroyed
    return *manager;
}

std::shared_ptr<PXHalvaneInfoClassModel> PellixHalvaneDownloadManager::aliModel() const {
    std::lock_guard guard(modelLock_);
    return aliModel_;
}

void PellixHalvaneDownloadManager::setAliModel(std::shared_ptr<PXHalvaneInfoClassModel> model) {
    if (model) {
        // Stamped before it is shared, so readers never see it change.
        const auto& credentials = model->credentials();
        const PellixText& expiration = credentials ? credentials->Expiration() : PellixText();
        auto local = expiration && !expiration->empty() ? getLocalDateFormateUTCDate(*expiration) : std::nullopt;
        model->setLocalExpiration(local);
        // An unreadable expiry drops the whole reply, so aliModel() answers null rather than a
        // reply that cannot be timed.
        if (!local) model = nullptr;
    }
    std::lock_guard guard(modelLock_);
    aliModel_ = std::move(model);
}

bool PellixHalvaneDownloadManager::isExpirationTime() const {
    auto model = aliModel();
    if (!model || !model->credentials() || !model->credentials()->Expiration() || !model->localExpiration())
        return true;
    auto expiry = platform::DateFormatter::parse(*model->localExpiration(), kLocalPattern);
    if (!expiry) return true;
    // Flooring drops the sub-second part before subtracting. Example: expiry at 10:05 and now at
    // 10:00:00 gives 300 s, which is 5 minutes and so expired. Now at 09:59:59 gives 301 s, about
    // 5.02 minutes, which is still valid.
    const double now = std::floor(platform::Clock::now());
    return (*expiry - now) / 60.0 <= kExpiryMarginMinutes;
}

std::optional<std::string> PellixHalvaneDownloadManager::getLocalDateFormateUTCDate(const std::string& utcDate) {
    auto date = platform::DateFormatter::parse(utcDate, kUTCPattern);
    if (!date) return std::nullopt;
    return platform::DateFormatter::format(*date, kLocalPattern);
}

std::vector<std::string> PellixHalvaneDownloadManager::runningDownloaders() const {
    std::lock_guard guard(runningLock_);
    std::vector<std::string> keys;
    keys.reserve(runningOrder_.size());
    for (const auto& target : runningOrder_) keys.push_back(target.key);
    return keys;
}

bool PellixHalvaneDownloadManager::isDownloadingWithKey(const std::string& key) const {
    std::lock_guard guard(runningLock_);
    return std::any_of(runningOrder_.begin(), runningOrder_.end(),
                       [&](const DownloadTarget& target) { return target.key == key; });
}

bool PellixHalvaneDownloadManager::safelyAddWithKey(const DownloadTarget& target) {
    std::lock_guard guard(runningLock_);
    // emplace leaves an existing entry and its waiters untouched and reports false, so the order
    // vector never gets a duplicate.
    if (!running_.emplace(target, std::vector<Waiter>{}).second) return false;
    runningOrder_.push_back(target);
    return true;
}

std::vector<PellixHalvaneDownloadManager::Waiter> PellixHalvaneDownloadManager::safelyRemoveWithKey(
    const DownloadTarget& target) {
    std::lock_guard guard(runningLock_);
    auto it = running_.find(target);
    if (it == running_.end()) return {};
    auto waiters = std::move(it->second);
    running_.erase(it);
    // find succeeds here because the map held the target and both containers change together.
    runningOrder_.erase(std::find(runningOrder_.begin(), runningOrder_.end(), target));
    return waiters;
}

bool PellixHalvaneDownloadManager::joinOrStartWithKey(const DownloadTarget& target, Waiter waiter) {
    std::lock_guard guard(runningLock_);
    // A new target starts with an empty waiter list and the waiter is appended either way, so
    // whoever starts a download is also its first waiter.
    auto [it, added] = running_.emplace(target, std::vector<Waiter>{});
    it->second.push_back(std::move(waiter));
    if (added) runningOrder_.push_back(target);
    return !added;
}

}  // namespace pellix
