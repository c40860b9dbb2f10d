/*
 * Turns preview URLs into a state of mode, container id and fetch path, guarded by one mutex.
 * generatePreviewDataForUrl tries the enter pattern, then the leave pattern, and changes the state
 * only on a match. The getters return copies and lock separately, so two calls in a row may see
 * different states. Leaving preview keeps the container id, while clear drops it too.
 */
#include "tagmanager/TAGPreviewManager.h"

#include "platform/foundation/Log.h"
#include "tagmanager/TAGRegularExpression.h"
#include "tagmanager/util/TAGLog.h"

namespace {

// Ends in digits after ptm_preview= where the leave pattern ends at the equals sign, so no URL
// matches both.
const char* const kEnterPreview = "^tagmanager.c.\\S+:\\/\\/preview\\/p\\?id=\\S+&ptm_auth=\\S+&ptm_preview=\\d+$";
const char* const kLeavePreview = "^tagmanager.c.\\S+:\\/\\/preview\\/p\\?id=\\S+&ptm_preview=$";

// Created on first use and never dropped.
platform::SharedInstance<TAGPreviewManager> gSharedPreviewManager;

bool matches(const std::string& text, const char* pattern) {
    return TAGRegularExpression::firstMatch(text, pattern, false).has_value();
}

std::string queryOf(const std::string& url) {
    const auto mark = url.find('?');
    if (mark == std::string::npos) return {};
    const auto fragment = url.find('#', mark);
    // For "a?b=1#c" mark is 1 and fragment is 5, so 3 characters from index 2 give "b=1".
    return url.substr(mark + 1, fragment == std::string::npos ? std::string::npos : fragment - mark - 1);
}

}  // namespace

std::string TAGPreviewManager::redacted(const std::string& url) {
    std::string out = url;
    for (std::size_t at = out.find("ptm_auth="); at != std::string::npos; at = out.find("ptm_auth=", at + 1)) {
        // Skips the 9 characters of "ptm_auth=", so the name stays and only its value is replaced.
        const std::size_t start = at + 9;
        const std::size_t end = out.find_first_of("&#", start);
        out.replace(start, (end == std::string::npos ? out.size() : end) - start, "<redacted>");
    }
    return out;
}

TAGPreviewManager* TAGPreviewManager::instance() { return gSharedPreviewManager.get(); }

std::string TAGPreviewManager::containerIdForQuery(const std::string& query) {
    const std::string first = query.substr(0, query.find('&'));
    const auto equals = first.find('=');
    if (equals == std::string::npos) return {};
    const std::string rest = first.substr(equals + 1);
    // A second equals sign ends the value: "id=ab=c&x=1" gives "ab".
    return rest.substr(0, rest.find('='));
}

bool TAGPreviewManager::generatePreviewDataForUrl(const std::string& url) {
    // The patterns take time that grows with the square of the length.
    if (url.size() > kMaxUrlLength) {
        TAGLimits::refuse("Preview link", TAGLimits::kPreviewUrlBytes, url.size());
        return false;
    }
    const std::string line = "Preview Url = " + redacted(url);
    TAGLog::info(line);
    const std::string query = queryOf(url);
    // Held from the tests through the writes, so the id compared below cannot change before the
    // mode does.
    std::lock_guard lock(_mutex);
    if (matches(url, kEnterPreview)) {
        _previewMode = 1;
        // Keeps the whole query, auth token included, so this path needs redacted before it is
        // logged.
        _ctfeUrlPath = "/r?" + query;
        _containerId = containerIdForQuery(query);
        return true;
    }
    // Only the container last entered can be left. Its id survives leaving, so the same leave URL
    // is accepted again.
    if (matches(url, kLeavePreview) && _containerId && containerIdForQuery(query) == *_containerId) {
        _previewMode = 0;
        _ctfeUrlPath.reset();
        return true;
    }
    TAGLog::info("Not a tag manager " + line);
    return false;
}

bool TAGPreviewManager::isPreviewingContainer(const std::string& containerId) const {
    std::lock_guard lock(_mutex);
    // The id alone is not enough, since it outlives the preview.
    return _previewMode == 1 && _containerId && *_containerId == containerId;
}

void TAGPreviewManager::clear() {
    std::lock_guard lock(_mutex);
    _previewMode = 0;
    _ctfeUrlPath.reset();
    _containerId.reset();
}

std::int64_t TAGPreviewManager::previewMode() const {
    std::lock_guard lock(_mutex);
    return _previewMode;
}
std::optional<std::string> TAGPreviewManager::ctfeUrlPath() const {
    std::lock_guard lock(_mutex);
    return _ctfeUrlPath;
}
std::optional<std::string> TAGPreviewManager::containerId() const {
    std::lock_guard lock(_mutex);
    return _containerId;
}
