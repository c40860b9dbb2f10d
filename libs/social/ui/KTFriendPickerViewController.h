// A screen that lists a user's friends alphabetically, indexed by the
// letters of the user's language, with pictures, and lets the user tick one
// or several. The application calls loadData() (usually after presenting
// it); a list first shown from the response cache is refreshed from the
// network 2 s after it finished loading.
//
//   auto picker = platform::make<KTFriendPickerViewController>([](auto& p) { return p.init(); });
//   picker->setDelegate(&myDelegate);     // a KTFriendPickerDelegate
//   picker->presentModallyFromViewController(root, true, [](KTViewController*, bool done) { ... });
//   picker->loadData();
//   ... picker->selection() ...
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "social/session/KTCacheDescriptor.h"
#include "social/ui/KTGraphObjectPickerViewController.h"

class KTFriendPickerCacheDescriptor;
class KTFriendPickerViewController;

// All optional; sent to the picker's delegate when it is one of these.
class KTFriendPickerDelegate : public KTViewControllerDelegate {
public:
    virtual void friendPickerViewControllerSelectionDidChange(KTFriendPickerViewController*) {}
    // Nothing: not answered, every friend is listed.
    virtual std::optional<bool> friendPickerViewControllerShouldIncludeUser(KTFriendPickerViewController*,
                                                                            KTGraphObject* user) {
        (void)user;
        return std::nullopt;
    }
    virtual void friendPickerViewControllerDataDidChange(KTFriendPickerViewController*) {}
    virtual void friendPickerViewControllerHandleError(KTFriendPickerViewController*, const platform::Error& error) {
        (void)error;
    }

protected:
    ~KTFriendPickerDelegate() = default;
};

class KTFriendPickerViewController : public KTGraphObjectPickerViewController {
public:
    static constexpr const char* kCacheIdentity = "KTFriendPicker";
    // How long after a list shown from the cache it is fetched again.
    static constexpr double kCacheRefreshDelay = 2.0;

    bool init() override;

    bool allowsMultipleSelection() const { return _allowsMultipleSelection; }
    void setAllowsMultipleSelection(bool allows);
    const std::string& userID() const { return _userID; }
    void setUserID(const std::string& userID) { _userID = userID; }
    // 0: by first name, 1: by last name.
    unsigned sortOrdering() const { return _sortOrdering; }
    void setSortOrdering(unsigned ordering) { _sortOrdering = ordering; }
    // 0: first name first, 1: last name first.
    unsigned displayOrdering() const { return _displayOrdering; }
    void setDisplayOrdering(unsigned ordering) { _displayOrdering = ordering; }

    // The selected friends still in the list, in selection order.
    std::vector<platform::Ref<KTGraphObject>> selection() const;
    // Selects these as well, without a change notice.
    void setSelection(const std::vector<platform::Ref<KTGraphObject>>& friends);

    void viewDidLoad() override;
    // Raises KTInvalidOperationException() for a descriptor of another kind.
    void configureUsingCachedDescriptor(KTCacheDescriptor* descriptor);
    void loadData();
    void loadDataSkippingRoundTripIfCached(bool skip);
    platform::Ref<KTRequest> requestForLoadData();
    void logAppEvents(bool cancelled) override;

    // All three autoreleased.
    static KTFriendPickerCacheDescriptor* cacheDescriptor();
    static KTFriendPickerCacheDescriptor* cacheDescriptorWithUserID(const std::optional<std::string>& userID,
                                                                    const std::set<std::string>& fieldsForRequest);
    static KTRequest* requestWithUserID(const std::string& userID, const std::set<std::string>& fields,
                                        KTGraphObjectTableDataSource* dataSource, KTSession* session);

    // The data source's questions.
    std::string graphObjectTableDataSourceTitleOfItem(KTGraphObjectTableDataSource*, KTGraphObject* item) override;
    std::optional<std::string> graphObjectTableDataSourceTitleSuffixOfItem(KTGraphObjectTableDataSource*,
                                                                           KTGraphObject* item) override;
    std::optional<std::string> graphObjectTableDataSourcePictureUrlOfItem(KTGraphObjectTableDataSource*,
                                                                          KTGraphObject* item) override;
    std::optional<bool> graphObjectTableDataSourceFilterIncludesItem(KTGraphObjectTableDataSource*,
                                                                     KTGraphObject* item) override;
    void graphObjectTableDataSourceCustomizeTableCell(KTGraphObjectTableDataSource*,
                                                      KTGraphObjectTableCell* cell) override;
    void graphObjectTableSelectionDidChange(KTGraphObjectTableSelection*) override;
    // The loader's news.
    void pagingLoaderWillLoadURL(KTGraphObjectPagingLoader*, const std::string& url) override;
    void pagingLoaderDidLoadData(KTGraphObjectPagingLoader*, KTGraphObject* page) override;
    void pagingLoaderDidFinishLoading(KTGraphObjectPagingLoader*) override;
    void pagingLoaderHandleError(KTGraphObjectPagingLoader*, const platform::Error& error) override;
    void pagingLoaderWasCancelled(KTGraphObjectPagingLoader*) override;

protected:
    ~KTFriendPickerViewController() override;

private:
    KTFriendPickerDelegate* friendDelegate() const { return dynamic_cast<KTFriendPickerDelegate*>(delegate()); }
    std::string givenNames(KTGraphObject* item) const;

    bool _allowsMultipleSelection = true;
    std::string _userID = "me";
    unsigned _sortOrdering = 0;
    unsigned _displayOrdering = 0;
    platform::Ref<platform::Timer> _refreshTimer;
};
