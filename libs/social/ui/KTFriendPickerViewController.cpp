/*
 * Shows a user's friends in a table and reports which are picked. A load updates the session, sets
 * sorting and grouping, builds the friends request and hands it to the paging loader, whose
 * callbacks drive the spinner and the delegate. The data source asks back for each row's title,
 * suffix and picture and whether to include it. When a finished load came from the cache, a timer
 * starts a second one that does not settle for cached data.
 */
#include "social/ui/KTFriendPickerViewController.h"

#include "platform/foundation/Exception.h"
#include "platform/foundation/Timer.h"
#include "social/core/KTUtility.h"
#include "social/session/KTAppEvents.h"
#include "social/session/KTSessionUtility.h"
#include "social/ui/KTEmbeddedImages.h"
#include "social/ui/KTFriendPickerCacheDescriptor.h"
#include "social/ui/KTGraphObjectTableCell.h"

using platform::Ref;

bool KTFriendPickerViewController::init() {
    if (!KTViewController::init()) return false;
    if (!initializeParts(KTFriendPickerViewDefaultPNG::image(), KTGraphObjectPagingModeImmediate)) return false;
    dataSource()->setItemTitleSuffixEnabled(true);
    _allowsMultipleSelection = true;
    _userID = "me";
    _sortOrdering = 0;
    _displayOrdering = 0;
    return true;
}

KTFriendPickerViewController::~KTFriendPickerViewController() {
    // A scheduled timer could otherwise stay pending after the picker is gone.
    if (_refreshTimer) _refreshTimer->invalidate();
}

void KTFriendPickerViewController::setAllowsMultipleSelection(bool allows) {
    _allowsMultipleSelection = allows;
    // The selection manager may not exist yet; the stored value is then applied in viewDidLoad.
    if (selectionManager()) selectionManager()->setAllowsMultipleSelection(allows);
}

std::vector<Ref<KTGraphObject>> KTFriendPickerViewController::selection() const {
    std::vector<Ref<KTGraphObject>> shown;
    for (const auto& item : selectionManager()->selection())
        if (dataSource()->indexPathForItem(item.get())) shown.push_back(item);
    return shown;
}

void KTFriendPickerViewController::setSelection(const std::vector<Ref<KTGraphObject>>& friends) {
    // The selection manager must exist by the time this is called.
    selectionManager()->selectItems(friends, tableView());
}

void KTFriendPickerViewController::viewDidLoad() {
    KTGraphObjectPickerViewController::viewDidLoad();
    selectionManager()->setAllowsMultipleSelection(_allowsMultipleSelection);
}

void KTFriendPickerViewController::configureUsingCachedDescriptor(KTCacheDescriptor* descriptor) {
    // The cast gives null for a null descriptor as well as for one of another class, so both raise
    // the exception below.
    auto* friends = dynamic_cast<KTFriendPickerCacheDescriptor*>(descriptor);
    if (!friends)
        throw platform::Exception(KTInvalidOperationException(),
                                  "KTFriendPickerViewController: An attempt was made to configure an instance with a "
                                  "cache descriptor object that was not created by the KTFriendPickerViewController "
                                  "class");
    _userID = friends->userID().value_or("me");
    // Adopting the descriptor's user and fields makes the next load ask for what was prefetched;
    // other fields would make a different request.
    setFieldsForRequest(friends->fieldsForRequest());
}

void KTFriendPickerViewController::loadData() {
    updateSessionForLoad();
    // True lets the loader use a cached answer without waiting for the network. The session is
    // updated first because the load does nothing without one.
    loadDataSkippingRoundTripIfCached(true);
}

void KTFriendPickerViewController::loadDataSkippingRoundTripIfCached(bool skip) {
    if (!session()) return;
    Ref<KTRequest> request = requestForLoadData();
    loader()->startLoadingWithRequest(request.get(), kCacheIdentity, skip);
}

Ref<KTRequest> KTFriendPickerViewController::requestForLoadData() {
    // Only the value 1 means last name first; any other value sorts by first name.
    const bool byLast = _sortOrdering == 1;
    dataSource()->setSortingByFields(byLast ? std::vector<std::string>{"last_name", "first_name", "middle_name"}
                                            : std::vector<std::string>{"first_name", "middle_name", "last_name"},
                                     true);
    // The grouping field is the first sort key, so friends of one group stand together in the
    // sorted list.
    dataSource()->setGroupByField(byLast ? "last_name" : "first_name");
    dataSource()->setUseCollation(true);
    return requestWithUserID(_userID.empty() ? "me" : _userID, fieldsForRequest(), dataSource(), session());
}

KTRequest* KTFriendPickerViewController::requestWithUserID(const std::string& userID,
                                                           const std::set<std::string>& fields,
                                                           KTGraphObjectTableDataSource* dataSource,
                                                           KTSession* session) {
    // The picture is one of the requested fields, so its size is part of the request: 100 by 100
    // on a retina screen, the service's default otherwise.
    const std::string picture = KTUtility::isRetinaDisplay() ? "picture.width(100).height(100)" : "picture";
    // The caller's extra fields are merged with those the rows need: the names for titles and
    // sorting, and the picture.
    KTRequestParameters parameters{
        {"fields", dataSource->fieldsForRequestIncluding(
                       fields, {"id", "name", "first_name", "middle_name", "last_name", picture})}};
    // For the user "me" the graph path is "me/friends". The request is autoreleased, so a caller
    // that needs it longer must hold a reference, as requestForLoadData does by returning one.
    return platform::makeAutoreleased<KTRequest>(
        [&](KTRequest& r) { return r.initWithSession(session, userID + "/friends", parameters, std::nullopt); });
}

KTFriendPickerCacheDescriptor* KTFriendPickerViewController::cacheDescriptor() {
    return platform::makeAutoreleased<KTFriendPickerCacheDescriptor>(
        [](KTFriendPickerCacheDescriptor& d) { return d.init(); });
}

KTFriendPickerCacheDescriptor* KTFriendPickerViewController::cacheDescriptorWithUserID(
    const std::optional<std::string>& userID, const std::set<std::string>& fieldsForRequest) {
    return platform::makeAutoreleased<KTFriendPickerCacheDescriptor>(
        [&](KTFriendPickerCacheDescriptor& d) { return d.initWithUserIDFieldsForRequest(userID, fieldsForRequest); });
}

void KTFriendPickerViewController::logAppEvents(bool cancelled) {
    // The count comes from selection(), so picked friends missing from the table are not counted.
    KTAppEvents::logImplicitEvent(
        "kt_friend_picker_usage", std::nullopt,
        KTAppEvents::Parameters{{"kt_dialog_outcome", cancelled ? "Cancelled" : "Completed"},
                                {"num_friends_picked", static_cast<std::int64_t>(selection().size())}},
        session());
}

// The data source's questions ---------------------------------------------------

std::string KTFriendPickerViewController::givenNames(KTGraphObject* item) const {
    // First name "Ann" with middle name "Lee" gives "Ann Lee"; without a middle name no trailing
    // space is added.
    const std::string first = KTStringField(item, "first_name").value_or("");
    const auto middle = KTStringField(item, "middle_name");
    return middle ? first + " " + *middle : first;
}

std::string KTFriendPickerViewController::graphObjectTableDataSourceTitleOfItem(KTGraphObjectTableDataSource*,
                                                                                KTGraphObject* item) {
    // The title and the suffix below split the name between them: display order 1 puts the last
    // name here and the given names in the suffix, any other value the reverse. Change both
    // together, or a part of the name shows twice or not at all.
    return _displayOrdering == 1 ? KTStringField(item, "last_name").value_or("") : givenNames(item);
}

std::optional<std::string> KTFriendPickerViewController::graphObjectTableDataSourceTitleSuffixOfItem(
    KTGraphObjectTableDataSource*, KTGraphObject* item) {
    return _displayOrdering == 1 ? std::optional<std::string>(givenNames(item)) : KTStringField(item, "last_name");
}

std::optional<std::string> KTFriendPickerViewController::graphObjectTableDataSourcePictureUrlOfItem(
    KTGraphObjectTableDataSource*, KTGraphObject* item) {
    return KTPictureURLOfItem(item);
}

std::optional<bool> KTFriendPickerViewController::graphObjectTableDataSourceFilterIncludesItem(
    KTGraphObjectTableDataSource*, KTGraphObject* item) {
    KTFriendPickerDelegate* d = friendDelegate();
    // A friend is shown unless the delegate says no; having no delegate, or one that gives no
    // answer, counts as yes.
    return d ? d->friendPickerViewControllerShouldIncludeUser(this, item).value_or(true) : true;
}

void KTFriendPickerViewController::graphObjectTableDataSourceCustomizeTableCell(KTGraphObjectTableDataSource*,
                                                                                KTGraphObjectTableCell* cell) {
    // The part the list is sorted by is bold.
    cell->setBoldTitle(_sortOrdering == _displayOrdering);
    // With sorting 1 and display 0, the title holds the given names and the suffix the last name,
    // so the suffix is bold. With both 0 the title is bold instead.
    cell->setBoldTitleSuffix(_sortOrdering != _displayOrdering);
}

void KTFriendPickerViewController::graphObjectTableSelectionDidChange(KTGraphObjectTableSelection*) {
    if (KTFriendPickerDelegate* d = friendDelegate()) d->friendPickerViewControllerSelectionDidChange(this);
}

// The loader's news ---------------------------------------------------------------

void KTFriendPickerViewController::pagingLoaderWillLoadURL(KTGraphObjectPagingLoader*, const std::string&) {
    centerAndStartSpinner();
}

void KTFriendPickerViewController::pagingLoaderDidLoadData(KTGraphObjectPagingLoader*, KTGraphObject*) {
    KTLogger::singleShotLogEntryTimestampTag(KTLoggingBehaviorPerformanceCharacteristics, timingTag(),
                                             "Friend Picker: first render ");
    // The delegate hears of new data here and again when loading finishes, so its handler must
    // cope with repeated calls for one load.
    if (KTFriendPickerDelegate* d = friendDelegate()) d->friendPickerViewControllerDataDidChange(this);
}

void KTFriendPickerViewController::pagingLoaderDidFinishLoading(KTGraphObjectPagingLoader* loader) {
    stopSpinner();
    if (KTFriendPickerDelegate* d = friendDelegate()) d->friendPickerViewControllerDataDidChange(this);
    if (loader->isResultFromCache()) {
        // The cached list is shown; the network's comes a little later.
        platform::WeakRef<KTFriendPickerViewController> self(this);
        // A refresh still pending from an earlier load is dropped, so at most one is scheduled.
        if (_refreshTimer) _refreshTimer->invalidate();
        // The weak reference lets the picker go away while the timer waits; the block then does
        // nothing.
        _refreshTimer = platform::Timer::scheduledTimer(kCacheRefreshDelay, false, [self](platform::Timer*) {
            if (Ref<KTFriendPickerViewController> picker = self.lock()) {
                // The fired timer is forgotten before the new load starts, so a timer set during
                // that load is not wiped out afterwards.
                picker->_refreshTimer = nullptr;
                // False asks the loader not to stop at the cached answer. A result that does not
                // come from the cache schedules no further refresh, which ends the cycle.
                picker->loadDataSkippingRoundTripIfCached(false);
            }
        });
    }
}

void KTFriendPickerViewController::pagingLoaderHandleError(KTGraphObjectPagingLoader*, const platform::Error& error) {
    if (KTFriendPickerDelegate* d = friendDelegate()) d->friendPickerViewControllerHandleError(this, error);
}

// Cancelling only stops the spinner; the delegate is not told from here.
void KTFriendPickerViewController::pagingLoaderWasCancelled(KTGraphObjectPagingLoader*) { stopSpinner(); }
