/*
 * Keeps link referrers by conversion id and answers lookups of their components. An update of the
 * data layer comes in through the listener, which takes the opening URL, parses its query and
 * passes the "referrer" parameter on. That parameter is a query string in its own right, so the
 * same parser runs on it again to find the id it is stored under. A lookup fetches the stored text
 * by id and parses it afresh when a component is asked for.
 */
#include "tagmanager/container/TAGClickReferrer.h"

#include "platform/foundation/URL.h"
#include "tagmanager/TAGBoundedPropertyList.h"
#include "tagmanager/TAGValueEscapeUtil.h"
#include "tagmanager/util/TAGLimits.h"
#include "tagmanager/util/TAGLog.h"

namespace {

// The referrers by conversion id. Read and changed on the threads that push
// (the listener), the program's end included, so the map lives as long as
// the process.
platform::SharedInstance<TAGBoundedPropertyList> gClickReferrers;

TAGBoundedPropertyList& referrers() {
    return *gClickReferrers.getMade([] {
        return platform::make<TAGBoundedPropertyList>(TAGClickReferrerUtil::kPropertyListName, "Click referrer",
                                                      TAGLimits::kReferrerIds, TAGLimits::kReferrerBytes);
    });
}

}  // namespace

std::map<std::string, std::string> TAGClickReferrerUtil::parseComponentsFromQueryParameters(
    const std::optional<std::string>& query) {
    std::map<std::string, std::string> components;
    if (!query) return components;
    std::size_t start = 0;
    // The bound is <= so that the text after a final "&" counts as a piece: "a=1&" gives "a=1" and
    // then an empty piece, which is warned about. For the last piece end is the size, so start
    // becomes size + 1 and the loop stops.
    while (start <= query->size()) {
        const std::size_t end = std::min(query->find('&', start), query->size());
        const std::string piece = query->substr(start, end - start);
        const std::size_t equals = piece.find('=');
        // "a=" passes with an empty value; "a" and "a=b=c" do not. Splitting comes before
        // decoding, so "%3D" and "%26" inside a value stay part of it.
        if (equals != std::string::npos && piece.find('=', equals + 1) == std::string::npos) {
            auto key = TAGValueEscapeUtil::urlDecode(piece.substr(0, equals));
            auto value = TAGValueEscapeUtil::urlDecode(piece.substr(equals + 1));
            // A pair whose key or value does not decode is left out. When a key repeats, the last
            // value wins.
            if (key && value) components[*key] = *value;
        } else {
            TAGLog::warning("Invalid component: " + TAGLimits::excerpt(piece));
        }
        start = end + 1;
    }
    return components;
}

std::optional<std::string> TAGClickReferrerUtil::extractComponent(const std::optional<std::string>& component,
                                                                  const std::optional<std::string>& referrer) {
    if (!referrer) return std::nullopt;
    if (!component) return referrer->empty() ? std::nullopt : referrer;
    auto components = parseComponentsFromQueryParameters(referrer);
    auto found = components.find(*component);
    if (found == components.end()) return std::nullopt;
    return found->second;
}

void TAGClickReferrerUtil::addClickReferrer(const std::string& referrer) {
    auto conversionId = extractComponent(std::string("conv"), referrer);
    // The id is the key of the store, so a referrer without one cannot be kept.
    if (!conversionId || conversionId->empty()) return;
    referrers().set(*conversionId, referrer);
}

std::optional<std::string> TAGClickReferrerUtil::clickReferrerForConversionId(
    const std::string& conversionId, const std::optional<std::string>& component) {
    // An unknown id reads as empty text, from which extractComponent gives nothing, with or
    // without a component.
    return extractComponent(component, referrers().get(conversionId).value_or(""));
}

void TAGClickReferrerUtil::clearCache() { referrers().forget(); }

void TAGClickReferrerUtil::waitForWrites() { referrers().waitForWrites(); }

void TAGAdClickReferrerListener::changed(TAGDictionary* update) {
    if (!update) return;
    platform::Object* url = nullptr;
    if (auto* ptm = dynamic_cast<TAGDictionary*>(update->objectForKey("ptm"))) url = ptm->objectForKey("url");
    // The dotted key wins when an update carries both forms.
    if (auto* dotted = update->objectForKey("ptm.url")) url = dotted;
    // A dynamic_cast of null is null, so the check below covers a missing URL as well as one that
    // is no string.
    auto* text = dynamic_cast<TAGString*>(url);
    if (!text) return;
    auto parsed = platform::URL::parse(text->string());
    if (!parsed || !parsed->hasQuery()) return;
    auto components = TAGClickReferrerUtil::parseComponentsFromQueryParameters(parsed->query());
    auto referrer = components.find("referrer");
    if (referrer != components.end()) TAGClickReferrerUtil::addClickReferrer(referrer->second);
}
