/*
 * Saves a session's token as a binary property list in a private file, and offers an in-memory
 * variant and shared instances beside it. The token methods convert to and from a dictionary and
 * hand it to the virtual dictionary methods, so a subclass changes the storage by overriding those
 * alone. On the way back the dictionary is checked before a token is made from it. Failures to
 * write or remove the file are logged and not returned, so callers cannot tell from the call that
 * nothing was stored. The in-memory variant guards its two fields with a mutex and notifies
 * observers outside it.
 */
#include "social/session/KTSessionTokenCachingStrategy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/crypto/Digest.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Sandbox.h"

namespace {

std::string cacheFolder() { return platform::Sandbox::libraryDirectory() + "/KTTokenCache"; }

// The folder, only the user's; false when it cannot be made so.
bool makePrivateFolder(const std::string& folder) {
    // A folder left from an earlier launch is fine, so EEXIST is not a failure. The stat call that
    // follows makes sure that what exists is a directory.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    // The mode given to mkdir does not touch an existing folder: one found with 0755 is narrowed
    // to 0700 here, and failing that the token is not written.
    return (info.st_mode & 0777) == 0700 || ::chmod(folder.c_str(), 0700) == 0;
}

// Writes atomically into a file that only the user may read: the file is
// made with mode 0600 first, and the atomic write keeps an existing file's
// mode.
bool writePrivateFile(const std::string& path, const platform::Data& data) {
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. There is no
    // O_TRUNC, so an earlier token stays intact until the atomic write replaces it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    // The mode passed to open applies only to a newly created file. An existing one with 0644,
    // say, is brought to 0600 before any token data goes in.
    const bool privateMode = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return privateMode && platform::writeFile(path, data);
}

}  // namespace

bool KTSessionTokenCachingStrategy::initWithUserDefaultTokenInformationKeyName(
    const std::optional<std::string>& keyName) {
    _accessTokenInformationKeyName = keyName.value_or(kDefaultKeyName);
    return true;
}

std::string KTSessionTokenCachingStrategy::tokenFilePath() const {
    const std::string& name = _accessTokenInformationKeyName;
    return cacheFolder() + "/" +
           (platform::Sandbox::isSafeFileName(name) ? name
                                                    : platform::hexDigest(platform::DigestAlgorithm::SHA256, name)) +
           ".plist";
}

void KTSessionTokenCachingStrategy::cacheTokenInformation(const platform::Value& tokenInformation) {
    auto data = platform::propertyListData(tokenInformation, platform::PropertyListFormat::Binary);
    // The order matters: a dictionary that cannot be encoded leaves the disk untouched, and the
    // folder must exist before the file can be opened.
    if (!data || !makePrivateFolder(cacheFolder()) || !writePrivateFile(tokenFilePath(), *data))
        platform::log("KTSessionTokenCachingStrategy: could not store the token in %s", tokenFilePath().c_str());
}

platform::Value KTSessionTokenCachingStrategy::fetchTokenInformation() {
    const std::string path = tokenFilePath();
    // No file is the ordinary case before the first login and gives a null value without a parse
    // attempt. A file that cannot be read as a property list gives null too.
    if (::access(path.c_str(), F_OK) != 0) return {};
    auto value = platform::propertyListFromFile(path);
    return value ? *value : platform::Value();
}

void KTSessionTokenCachingStrategy::clearToken() {
    const std::string path = tokenFilePath();
    // A file that is already gone counts as cleared, so clearing twice logs nothing.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        platform::log("KTSessionTokenCachingStrategy: could not remove the token in %s", path.c_str());
}

// A null token is ignored; it does not clear what is stored.
void KTSessionTokenCachingStrategy::cacheKTAccessTokenData(const KTAccessTokenData* accessToken) {
    if (accessToken) cacheTokenInformation(accessToken->dictionary());
}

KTAccessTokenData* KTSessionTokenCachingStrategy::fetchKTAccessTokenData() {
    const platform::Value information = fetchTokenInformation();
    if (!isValidTokenInformation(information)) return nullptr;
    return KTAccessTokenData::createTokenFromDictionary(information);
}

// Checks form only: a date that has already passed is still valid here, so an expired token can be
// fetched.
bool KTSessionTokenCachingStrategy::isValidTokenInformation(const platform::Value& tokenInformation) {
    const auto& token = tokenInformation[KTTokenInformationTokenKey()];
    return token.isString() && !token.string().empty() &&
           tokenInformation[KTTokenInformationExpirationDateKey()].isDate();
}

namespace {

platform::SharedInstance<KTSessionTokenCachingStrategy> gDefaultInstance;
platform::SharedInstance<KTSessionTokenCachingStrategyNoOpInstance> gNullCacheInstance;

}  // namespace

KTSessionTokenCachingStrategy* KTSessionTokenCachingStrategy::defaultInstance() {
    return gDefaultInstance.get([](KTSessionTokenCachingStrategy& s) { return s.init(); });
}

KTSessionTokenCachingStrategy* KTSessionTokenCachingStrategy::nullCacheInstance() {
    return gNullCacheInstance.get([](KTSessionTokenCachingStrategyNoOpInstance& s) { return s.init(); });
}

// A missing or wrongly typed entry empties its field and does not keep the old value. The
// announcements stay outside the lock because the mutex is not recursive: an observer reading
// accessToken() during one would otherwise deadlock.
void KTSessionManualTokenCachingStrategy::cacheTokenInformation(const platform::Value& tokenInformation) {
    const auto& token = tokenInformation[KTTokenInformationTokenKey()];
    const auto& date = tokenInformation[KTTokenInformationExpirationDateKey()];
    willChangeValueForKey("accessToken");
    willChangeValueForKey("expirationDate");
    {
        std::lock_guard lock(_mutex);
        _accessToken = token.isString() ? std::optional(token.string()) : std::nullopt;
        _expirationDate = date.isDate() ? std::optional(date.dateValue()) : std::nullopt;
    }
    didChangeValueForKey("expirationDate");
    didChangeValueForKey("accessToken");
}

// Without a token the dictionary is empty, even if a date is set. A token without a date is
// returned alone, which isValidTokenInformation then rejects.
platform::Value KTSessionManualTokenCachingStrategy::fetchTokenInformation() {
    std::lock_guard lock(_mutex);
    platform::Value information = platform::Value::Dictionary{};
    if (!_accessToken) return information;
    information.set(KTTokenInformationTokenKey(), *_accessToken);
    if (_expirationDate) information.set(KTTokenInformationExpirationDateKey(), *_expirationDate);
    return information;
}

void KTSessionManualTokenCachingStrategy::clearToken() {
    willChangeValueForKey("accessToken");
    willChangeValueForKey("expirationDate");
    {
        // Both fields go under one lock, so a concurrent fetch sees the old pair or nothing.
        std::lock_guard lock(_mutex);
        _accessToken.reset();
        _expirationDate.reset();
    }
    didChangeValueForKey("expirationDate");
    didChangeValueForKey("accessToken");
}

std::optional<std::string> KTSessionManualTokenCachingStrategy::accessToken() const {
    std::lock_guard lock(_mutex);
    return _accessToken;
}

// Leaves the expiration date alone, and announces a change even when the same token is set again.
void KTSessionManualTokenCachingStrategy::setAccessToken(const std::optional<std::string>& token) {
    willChangeValueForKey("accessToken");
    {
        std::lock_guard lock(_mutex);
        _accessToken = token;
    }
    didChangeValueForKey("accessToken");
}

std::optional<platform::Date> KTSessionManualTokenCachingStrategy::expirationDate() const {
    std::lock_guard lock(_mutex);
    return _expirationDate;
}

// A date set before any token is kept, but it does not show in fetchTokenInformation until a token
// is there.
void KTSessionManualTokenCachingStrategy::setExpirationDate(std::optional<platform::Date> date) {
    willChangeValueForKey("expirationDate");
    {
        std::lock_guard lock(_mutex);
        _expirationDate = date;
    }
    didChangeValueForKey("expirationDate");
}
