// The referrer of the link that opened the application, remembered per
// conversion id so that the click-referrer macro ("_awcr") can hand its
// components to tags. The data-layer listener watches each push for the
// opening URL ("ptm.url", or "url" in a "ptm" map) and stores its "referrer"
// parameter under the referrer's own "conv" component.
//
//   TAGClickReferrerUtil::addClickReferrer("conv=123&gclid=abc");
//   TAGClickReferrerUtil::clickReferrerForConversionId("123", "gclid");   // "abc"
//
// The store is a map in memory and its copy in the documents folder's
// "ClickReferrer" property list (TAGBoundedPropertyList: the file is read at
// the first use and written in the background, changes that come faster
// than the writes sharing one). The map keeps at most
// TAGLimits::kReferrerIds conversion ids and kReferrerBytes bytes: the
// referrer written least recently goes first, and a referrer that alone is
// past the limit is refused (one line).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "tagmanager/TAGDataLayer.h"

class TAGClickReferrerUtil {
public:
    static constexpr const char* kPropertyListName = "ClickReferrer";

    // "a=1&b=2" -> {a: 1, b: 2}, URL-decoded; a piece without exactly one
    // "=" is skipped with a warning.
    static std::map<std::string, std::string> parseComponentsFromQueryParameters(
        const std::optional<std::string>& query);
    // The component's value; with no component, the referrer itself unless
    // it is empty.
    static std::optional<std::string> extractComponent(const std::optional<std::string>& component,
                                                       const std::optional<std::string>& referrer);
    static void addClickReferrer(const std::string& referrer);
    static std::optional<std::string> clickReferrerForConversionId(const std::string& conversionId,
                                                                   const std::optional<std::string>& component);
    // Forgets the map in memory (the file stays): the next use reads the file.
    static void clearCache();
    // Waits until the writes asked so far have reached the file.
    static void waitForWrites();

    TAGClickReferrerUtil() = delete;
};

class TAGAdClickReferrerListener : public TAGDataLayerListener {
public:
    void changed(TAGDictionary* update) override;
    bool isChargedToPush() const override { return true; }
};
