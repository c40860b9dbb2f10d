/*
 * Runs the picker's place searches and answers the callbacks of its table and loader. loadData()
 * either searches at once or leaves a flag for the throttle timer; both ways end in
 * loadDataPostThrottleSkippingRoundTripIfCached(), which reads the search fields at that moment
 * and hands a request to the loader. A result that came from the cache is followed by a second
 * search that goes past it. Title, subtitle and picture of a row come from fields named in the
 * request builder, so a row that shows something new needs its field added there.
 */
#include "social/ui/KTPlacePickerViewController.h"

#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include <memory>

#include "platform/foundation/Exception.h"
#include "platform/foundation/Locale.h"
#include "social/core/KTUtility.h"
#include "social/session/KTAppEvents.h"
#include "social/session/KTSessionUtility.h"
#include "social/ui/KTEmbeddedImages.h"

using platform::Ref;

namespace {

// Takes the user's first preferred language, or English when the list is empty. A tag that ICU
// rejects gives the root locale, so callers always have a locale to format with.
icu::Locale userLocale() {
    const auto languages = platform::Locale::preferredLanguages();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(languages.empty() ? "en" : languages.front(), status);
    return U_FAILURE(status) ? icu::Locale::getRoot() : locale;
}

// Each word's first letter upper case, the rest lower case.
std::string capitalized(const std::string& text) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
    // The null break iterator lets ICU find the word boundaries itself by the locale's rules:
    // "local business" becomes "Local Business".
    s.toTitle(nullptr, userLocale());
    std::string out;
    s.toUTF8String(out);
    return out;
}

// The number in the decimal style of the user's language, with grouping.
std::string decimal(std::int64_t number) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(userLocale(), status));
    // Without a formatter the plain digits are shown: 1234567 instead of the English 1,234,567.
    if (U_FAILURE(status) || !format) return std::to_string(number);
    format->setGroupingUsed(true);
    icu::UnicodeString s;
    format->format(static_cast<int64_t>(number), s);
    std::string out;
    s.toUTF8String(out);
    return out;
}

}  // namespace

bool KTPlacePickerViewController::init() {
    if (!KTViewController::init()) return false;
    // The data source and selection manager are used only after this has succeeded.
    if (!initializeParts(KTPlacePickerViewGenericPlacePNG::image(), KTGraphObjectPagingModeAsNeeded)) return false;
    dataSource()->setItemSubtitleEnabled(true);
    selectionManager()->setAllowsMultipleSelection(false);
    _resultsLimit = KTPlacePickerCacheDescriptor::kDefaultResultsLimit;
    _radiusInMeters = KTPlacePickerCacheDescriptor::kDefaultRadiusInMeters;
    return true;
}

KTPlacePickerViewController::~KTPlacePickerViewController() {
    // The timer repeats, so it is stopped explicitly here and not just released.
    if (_searchTextChangedTimer) _searchTextChangedTimer->invalidate();
}

// With multiple selection off, the first entry is the whole selection. The pointer is borrowed
// from the selection manager's list; a caller that keeps it needs its own reference.
KTGraphObject* KTPlacePickerViewController::selection() const {
    const auto& selected = selectionManager()->selection();
    return selected.empty() ? nullptr : selected.front().get();
}

void KTPlacePickerViewController::configureUsingCachedDescriptor(KTCacheDescriptor* descriptor) {
    // The cast also yields null for a null descriptor, so that raises as well. Nothing has been
    // changed on the picker by then.
    auto* places = dynamic_cast<KTPlacePickerCacheDescriptor*>(descriptor);
    if (!places)
        throw platform::Exception(KTInvalidOperationException(),
                                  "KTPlacePickerViewController: An attempt was made to configure an instance with a "
                                  "cache descriptor object that was not created by the KTPlacePickerViewController "
                                  "class");
    // Only copies the search; loadData() still has to be called to run it.
    _locationCoordinate = places->locationCoordinate();
    _radiusInMeters = places->radiusInMeters();
    _resultsLimit = places->resultsLimit();
    _searchText = places->searchText();
    setFieldsForRequest(places->fieldsForRequest());
}

KTPlacePickerCacheDescriptor* KTPlacePickerViewController::cacheDescriptorWithLocationCoordinate(
    KTLocationCoordinate2D coordinate, std::int64_t radiusInMeters, const std::optional<std::string>& searchText,
    std::int64_t resultsLimit, const std::set<std::string>& fieldsForRequest) {
    return platform::makeAutoreleased<KTPlacePickerCacheDescriptor>([&](KTPlacePickerCacheDescriptor& d) {
        return d.initWithLocationCoordinate(coordinate, radiusInMeters, searchText, resultsLimit, fieldsForRequest);
    });
}

KTRequest* KTPlacePickerViewController::requestForPlacesSearchAtCoordinate(
    KTLocationCoordinate2D coordinate, std::int64_t radiusInMeters, std::int64_t resultsLimit,
    const std::optional<std::string>& searchText, const std::set<std::string>& fields,
    KTGraphObjectTableDataSource* dataSource, KTSession* session) {
    // Already autoreleased by the request's own class operation.
    KTRequest* request = KTRequest::requestForPlacesSearchAtCoordinate(coordinate.latitude, coordinate.longitude,
                                                                       static_cast<long>(radiusInMeters),
                                                                       static_cast<long>(resultsLimit), searchText);
    request->setSession(session);
    // The picture size is part of the requested fields, so it follows the screen. Picker and cache
    // descriptor both build their requests here, which keeps their fields alike.
    const std::string picture = KTUtility::isRetinaDisplay() ? "picture.width(100).height(100)" : "picture";
    request->parameters()["fields"] = dataSource->fieldsForRequestIncluding(
        fields, {"id", "name", "location", "category", picture, "were_here_count"});
    return request;
}

// Loading and the search throttle ------------------------------------------------

void KTPlacePickerViewController::loadData() {
    updateSessionForLoad();
    // A timer that is set means the throttle is running. With changes at 0, 0.5 and 1.2 s, the
    // first searches at once, the tick at 2 s searches with the text of 1.2 s, and the tick at 4 s
    // finds nothing new and ends the throttle.
    if (!_searchTextChangedTimer) {
        createSearchTextChangedTimer();
        loadDataPostThrottleSkippingRoundTripIfCached(true);
    } else {
        _hasSearchTextChangedSinceLastQuery = true;
    }
}

void KTPlacePickerViewController::createSearchTextChangedTimer() {
    // The timer's block holds the picker weakly: a running throttle does not
    // keep a dismissed picker alive.
    platform::WeakRef<KTPlacePickerViewController> self(this);
    _searchTextChangedTimer =
        platform::Timer::scheduledTimer(kSearchThrottleInterval, true, [self](platform::Timer* timer) {
            // The lock holds the picker for the length of the tick, so it cannot go away in the
            // middle of a search.
            if (Ref<KTPlacePickerViewController> picker = self.lock()) picker->searchTextChangedTimerFired(timer);
        });
}

void KTPlacePickerViewController::searchTextChangedTimerFired(platform::Timer*) {
    if (_hasSearchTextChangedSinceLastQuery) {
        loadDataPostThrottleSkippingRoundTripIfCached(true);
    } else {
        if (_searchTextChangedTimer) _searchTextChangedTimer->invalidate();
        // loadData() takes null as idle. If the stopped timer stayed here, later changes would
        // only set the flag and no tick would pick them up.
        _searchTextChangedTimer = nullptr;
    }
}

void KTPlacePickerViewController::loadDataPostThrottleSkippingRoundTripIfCached(bool skip) {
    // Returns before the flag is cleared, so a change noted without a session stays pending and
    // the next tick tries again.
    if (!session()) return;
    // The builder returns an autoreleased request; the Ref holds it until the loader has been
    // started.
    Ref<KTRequest> request = requestForPlacesSearchAtCoordinate(
        _locationCoordinate, _radiusInMeters, _resultsLimit, _searchText, fieldsForRequest(), dataSource(), session());
    // Cleared before the loader starts: a change noted while it starts sets the flag again and is
    // searched at the next tick.
    _hasSearchTextChangedSinceLastQuery = false;
    loader()->startLoadingWithRequest(request.get(), kCacheIdentity, skip);
}

void KTPlacePickerViewController::logAppEvents(bool cancelled) {
    KTAppEvents::logImplicitEvent("kt_place_picker_usage", std::nullopt,
                                  KTAppEvents::Parameters{{"kt_dialog_outcome", cancelled ? "Cancelled" : "Completed"},
                                                          {"num_places_picked", selection() ? 1 : 0}},
                                  session());
}

// The data source's questions ---------------------------------------------------

std::string KTPlacePickerViewController::graphObjectTableDataSourceTitleOfItem(KTGraphObjectTableDataSource*,
                                                                               KTGraphObject* item) {
    // A place without a name gets an empty title.
    return KTStringField(item, "name").value_or("");
}

std::optional<std::string> KTPlacePickerViewController::graphObjectTableDataSourceSubtitleOfItem(
    KTGraphObjectTableDataSource*, KTGraphObject* item) {
    // Category "local business" with a count of 1234 gives "Local Business • 1,234 were here" in
    // English. The bullet appears only when both parts exist; with neither, the result is an empty
    // string, not nullopt.
    std::string subtitle;
    if (auto category = KTStringField(item, "category")) subtitle = capitalized(*category);
    const KTGraphValue count = item->objectForKey("were_here_count");
    // A missing or non-numeric count is left out, while a count of 0 is shown.
    if (count.value().isNumber()) {
        std::string text = KTUtility::localizedStringForKey("KTPPVC:NumWereHere", "%@ were here");
        const std::size_t at = text.find("%@");
        const std::string number = decimal(count.value().integerValue());
        // The placeholder may stand anywhere in a translation. Text without one is used unchanged,
        // since replacing at npos would throw.
        text = at == std::string::npos ? text : text.replace(at, 2, number);
        subtitle += (subtitle.empty() ? "" : " \u2022 ") + text;
    }
    return subtitle;
}

std::optional<std::string> KTPlacePickerViewController::graphObjectTableDataSourcePictureUrlOfItem(
    KTGraphObjectTableDataSource*, KTGraphObject* item) {
    return KTPictureURLOfItem(item);
}

std::optional<bool> KTPlacePickerViewController::graphObjectTableDataSourceFilterIncludesItem(
    KTGraphObjectTableDataSource*, KTGraphObject* item) {
    KTPlacePickerDelegate* d = placeDelegate();
    // A place is dropped only when the delegate answers false; no answer, or a delegate of another
    // kind, keeps it.
    return d ? d->placePickerViewControllerShouldIncludePlace(this, item).value_or(true) : true;
}

void KTPlacePickerViewController::graphObjectTableSelectionDidChange(KTGraphObjectTableSelection*) {
    if (KTPlacePickerDelegate* d = placeDelegate()) d->placePickerViewControllerSelectionDidChange(this);
}

// The loader's news ---------------------------------------------------------------

void KTPlacePickerViewController::pagingLoaderWillLoadURL(KTGraphObjectPagingLoader*, const std::string&) {
    // Only over an empty list: later pages and refreshes show no spinner.
    if (dataSource()->numberOfSections(tableView()) == 0) centerAndStartSpinner();
}

void KTPlacePickerViewController::pagingLoaderDidLoadData(KTGraphObjectPagingLoader*, KTGraphObject*) {
    stopSpinner();
    KTLogger::singleShotLogEntryTimestampTag(KTLoggingBehaviorPerformanceCharacteristics, timingTag(),
                                             "Places Picker: first render ");
    // The delegate hears this for a loaded page and again when loading finishes, so it must cope
    // with repeated calls.
    if (KTPlacePickerDelegate* d = placeDelegate()) d->placePickerViewControllerDataDidChange(this);
}

void KTPlacePickerViewController::pagingLoaderDidFinishLoading(KTGraphObjectPagingLoader* loader) {
    stopSpinner();
    if (KTPlacePickerDelegate* d = placeDelegate()) d->placePickerViewControllerDataDidChange(this);
    // Cached places are shown first and then refreshed. The second search passes false to skip the
    // cache, so its own finish does not start a third. It bypasses loadData() and leaves the
    // throttle timer alone.
    if (loader->isResultFromCache()) loadDataPostThrottleSkippingRoundTripIfCached(false);
}

void KTPlacePickerViewController::pagingLoaderHandleError(KTGraphObjectPagingLoader*, const platform::Error& error) {
    if (KTPlacePickerDelegate* d = placeDelegate()) d->placePickerViewControllerHandleError(this, error);
}

// A cancelled load is not reported to the delegate.
void KTPlacePickerViewController::pagingLoaderWasCancelled(KTGraphObjectPagingLoader*) { stopSpinner(); }
