// The tag manager's preview state: whether one container is being previewed,
// its id, and the path-and-query its preview copy is fetched with. Preview
// URLs that the application receives switch it on and off.
//
//   TAGPreviewManager::instance()->generatePreviewDataForUrl(url);
//   if (TAGPreviewManager::instance()->isPreviewingContainer(id)) ...   // no disk cache
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Object.h"
#include "tagmanager/util/TAGLimits.h"

class TAGPreviewManager : public platform::Object {
public:
    // The shared one, made on first use and kept.
    static TAGPreviewManager* instance();

    // Far longer than any preview URL: a longer one is refused unread.
    static constexpr std::size_t kMaxUrlLength = TAGLimits::kPreviewUrlBytes.value;

    // Enters or leaves preview for an accepted preview URL; false (logged)
    // for any other. The URL's auth token never reaches the log.
    bool generatePreviewDataForUrl(const std::string& absoluteUrl);
    bool isPreviewingContainer(const std::string& containerId) const;
    void clear();

    std::int64_t previewMode() const;
    std::optional<std::string> ctfeUrlPath() const;
    std::optional<std::string> containerId() const;

    // The URL (or path-and-query) as it may be logged: the preview auth
    // token is a secret.
    static std::string redacted(const std::string& url);

    // The value of the query's first parameter.
    static std::string containerIdForQuery(const std::string& query);

private:
    mutable std::mutex _mutex;
    std::int64_t _previewMode = 0;
    std::optional<std::string> _ctfeUrlPath;
    std::optional<std::string> _containerId;
};
