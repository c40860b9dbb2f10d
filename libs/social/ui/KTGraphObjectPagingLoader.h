// Loads a graph list page by page into a KTGraphObjectTableDataSource: runs
// the first request, appends each page's "data" objects, reloads the table
// and follows the page's "paging" / "next" link, at once or when the user
// scrolls to the loading row (the paging mode). Every request of a load
// carries the same cache identity, so that a list fetched once can be shown
// from the client's response cache (isResultFromCache()).
//
//   loader = make(dataSource, KTGraphObjectPagingModeImmediate);
//   loader->setSession(session);
//   loader->setTableView(table);
//   loader->startLoadingWithRequest(request, "KTFriendPicker", true);
//
// A load ends with its last page (an empty one, one without a "next" link,
// one whose "next" link names a page this load already asked for, or one
// that adds no object with an id the list does not hold already), a reply of
// the wrong shape or an error: the data source hears
// appendGraphObjects(nullopt) and the delegate pagingLoaderDidFinishLoading.
// A list whose links go round in a circle, or whose rows do (or come without
// ids) under ever new links, thus ends after its last page of new ids, with
// or without the network (the pages may come from the cache).
// A cancelled request ends it silently (only pagingLoaderWasCancelled); what
// was shown stays. Main thread only.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"
#include "platform/widgets/TableView.h"
#include "social/session/KTRequest.h"
#include "social/session/KTRequestConnection.h"
#include "social/session/KTSession.h"
#include "social/ui/KTGraphObjectTableDataSource.h"

class KTGraphObjectPagingLoader;

enum KTGraphObjectPagingMode : int {
    // Follow each "next" link once its page is shown, while a table is attached.
    KTGraphObjectPagingModeImmediate = 0,
    // Follow each "next" link at once, table or not (prefetching).
    KTGraphObjectPagingModeImmediateViewless = 1,
    // Follow the "next" link when the data source's loading row is shown.
    KTGraphObjectPagingModeAsNeeded = 2,
};

// All optional; the defaults do nothing.
class KTGraphObjectPagingLoaderDelegate {
public:
    virtual void pagingLoaderWillLoadURL(KTGraphObjectPagingLoader*, const std::string& url) { (void)url; }
    virtual void pagingLoaderDidLoadData(KTGraphObjectPagingLoader*, KTGraphObject* page) { (void)page; }
    virtual void pagingLoaderDidFinishLoading(KTGraphObjectPagingLoader*) {}
    virtual void pagingLoaderHandleError(KTGraphObjectPagingLoader*, const platform::Error& error) { (void)error; }
    virtual void pagingLoaderWasCancelled(KTGraphObjectPagingLoader*) {}

protected:
    ~KTGraphObjectPagingLoaderDelegate() = default;
};

class KTGraphObjectPagingLoader : public platform::Object, public KTGraphObjectDataSourceDataNeededDelegate {
public:
    bool initWithDataSource(KTGraphObjectTableDataSource* dataSource, KTGraphObjectPagingMode pagingMode);

    platform::TableView* tableView() const { return _tableView.get(); }
    // In the immediate mode a page that came before the table is continued.
    void setTableView(platform::TableView* tableView);
    KTGraphObjectTableDataSource* dataSource() const { return _dataSource.get(); }
    void setDataSource(KTGraphObjectTableDataSource* dataSource);
    KTSession* session() const { return _session.get(); }
    void setSession(KTSession* session) { _session = session; }
    // Not retained.
    KTGraphObjectPagingLoaderDelegate* delegate() const { return _delegate; }
    void setDelegate(KTGraphObjectPagingLoaderDelegate* delegate) { _delegate = delegate; }
    KTGraphObjectPagingMode pagingMode() const { return _pagingMode; }
    bool isResultFromCache() const { return _isResultFromCache; }
    const std::optional<std::string>& nextLink() const { return _nextLink; }
    KTRequestConnection* connection() const { return _connection.get(); }
    const std::optional<std::string>& cacheIdentity() const { return _cacheIdentity; }
    bool skipRoundtripIfCached() const { return _skipRoundtripIfCached; }

    void startLoadingWithRequest(KTRequest* request, const std::optional<std::string>& cacheIdentity,
                                 bool skipRoundtripIfCached);
    void followNextLink();
    void requestCompleted(KTRequestConnection* connection, const KTGraphValue& result,
                          const std::optional<platform::Error>& error);
    void addResultsAndUpdateView(KTGraphObject* page);
    void updateView();
    void cancel();
    void reset();

    void graphObjectTableDataSourceNeedsData(KTGraphObjectTableDataSource*, platform::IndexPath) override;

protected:
    ~KTGraphObjectPagingLoader() override = default;

private:
    enum class FinishedBy { LastPage, Failure };
    void finishLoading(FinishedBy reason);
    void startConnection(platform::Ref<KTRequestConnection> connection, KTRequest* request);

    platform::Ref<platform::TableView> _tableView;
    platform::Ref<KTGraphObjectTableDataSource> _dataSource;
    platform::Ref<KTSession> _session;
    KTGraphObjectPagingLoaderDelegate* _delegate = nullptr;
    KTGraphObjectPagingMode _pagingMode = KTGraphObjectPagingModeImmediate;
    bool _isResultFromCache = false;
    std::optional<std::string> _nextLink;
    platform::Ref<KTRequestConnection> _connection;
    std::optional<std::string> _cacheIdentity;
    bool _skipRoundtripIfCached = false;
    // The addresses this load asked for, its first request's included.
    std::set<std::string> _loadedURLs;
};
