// The image-pixel tag ("_img"): requests a URL, once per "unrepeatable" id or
// on every firing, by handing it to the hit dispatcher, which stores it and
// sends it later.
//
// Parameters: "url" (required); "unrepeatable", an id sent at most once for
// the life of the application; "additional_params", a list of maps whose
// entries are appended to the URL as encoded query pairs.
//
// Ids already sent are kept in one process-wide cache shared by every
// image-pixel tag, and on disk in the property list "ptm_img_unrepeatable".
// An id is recorded only once its hit was stored: a hit dropped by the
// dispatcher's rate limit or lost by the store leaves the id free for a later
// firing. While its hit is being stored the id counts as taken, so a second
// firing meanwhile sends nothing. One lock guards the shared cache for every
// tag of every container, and the file is written in the order of the
// changes.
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
    // Whether the id was sent (or its hit is being stored); looks in the
    // property list when the cache does not know it.
    static bool idProcessed(const std::string& id);
    // Empties the memory cache (not the file).
    static void clearCache();
    // Blocks until the file writes asked for so far are done (tests).
    static void waitForPendingWrites();

private:
    TAGArbitraryPixel() : TAGTrackingTag(kFunctionId, {urlKey()}) {}
};
