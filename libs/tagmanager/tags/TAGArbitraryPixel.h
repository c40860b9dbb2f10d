// The image-pixel tag ("_img"): requests a URL, once per "unrepeatable" id or
// on every firing, by handing it to the hit dispatcher, which stores it and
// sends it later.
//
// Parameters: "url" (required); "unrepeatable", an id sent at most once for
// the life of the application; "additional_params", a list of maps whose
// entries are appended to the URL as encoded query pairs.
//
// Ids already sent are kept in one process-wide cache shared by every
// image-pixel tag, and on disk in the property list "ptm_img_unrepeatable"
// (TAGBoundedPropertyList: read at the first use, written in the background
// in the order of the changes). The ids come from containers, so the cache
// keeps at most TAGLimits::kPixelIds ids and kPixelIdBytes bytes: the id
// written least recently goes first (and could be sent once more), and an id
// that alone is past the bytes could not be kept, so its hit is refused (one
// line). An id is recorded only once its hit was stored: a hit dropped by the
// dispatcher's rate limit or lost by the store leaves the id free for a later
// firing. While its hit is being stored the id counts as taken, so a second
// firing meanwhile sends nothing. One lock makes looking an id up and taking
// it one step for every tag of every container.
#pragma once

#include <string>

#include "tagmanager/hits/TAGDispatcher.h"
#include "tagmanager/tags/TAGTrackingTag.h"

class TAGArbitraryPixel : public TAGTrackingTag {
    friend platform::Construction;

public:
    static constexpr const char* kFunctionId = "_img";
    static constexpr const char* kUnrepeatableFileName = "ptm_img_unrepeatable";
    static const char* urlKey() { return "url"; }
    static const char* unrepeatableKey() { return "unrepeatable"; }
    static const char* additionalParamsKey() { return "additional_params"; }

    static TAGArbitraryPixel* arbitraryPixel();

    void evaluateTrackingTag(const TAGFunctionParameters& parameters) override;

    // The shared dispatcher.
    static TAGHitSender* getHitSender();
    // Whether the id was sent (or its hit is being stored).
    static bool idProcessed(const std::string& id);
    // Empties the memory cache (not the file): the next use reads the file.
    static void clearCache();
    // Blocks until the file writes asked for so far are done (tests).
    static void waitForPendingWrites();

private:
    TAGArbitraryPixel() : TAGTrackingTag(kFunctionId, {urlKey()}) {}
};
