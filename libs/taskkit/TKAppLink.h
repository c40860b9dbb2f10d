// The app-link model: for one web address (the source), the native
// applications that can show its content, in order of preference, and the
// web address to fall back on. Both classes are immutable; their factories
// are the only way to fill them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/foundation/URL.h"

// One application that can show the content, and the URL that opens it.
class TKAppLinkTarget : public platform::Object {
    friend platform::Construction;

public:
    // Autoreleased.
    static TKAppLinkTarget* appLinkTargetWithURL(const platform::URL& url, std::optional<std::string> appStoreId,
                                                 std::optional<std::string> appName);

    const platform::URL& URL() const { return _url; }
    const std::optional<std::string>& appStoreId() const { return _appStoreId; }
    const std::optional<std::string>& appName() const { return _appName; }

private:
    TKAppLinkTarget(platform::URL url, std::optional<std::string> appStoreId, std::optional<std::string> appName);

    const platform::URL _url;
    const std::optional<std::string> _appStoreId;
    const std::optional<std::string> _appName;
};

class TKAppLink : public platform::Object {
    friend platform::Construction;

public:
    // Autoreleased; keeps its own copy of the list of targets.
    static TKAppLink* appLinkWithSourceURL(const platform::URL& sourceURL,
                                           const std::vector<platform::Ref<TKAppLinkTarget>>& targets,
                                           std::optional<platform::URL> webURL);

    const platform::URL& sourceURL() const { return _sourceURL; }
    const std::vector<platform::Ref<TKAppLinkTarget>>& targets() const { return _targets; }
    const std::optional<platform::URL>& webURL() const { return _webURL; }

private:
    TKAppLink(platform::URL sourceURL, std::vector<platform::Ref<TKAppLinkTarget>> targets,
              std::optional<platform::URL> webURL);

    const platform::URL _sourceURL;
    const std::vector<platform::Ref<TKAppLinkTarget>> _targets;
    const std::optional<platform::URL> _webURL;
};
