/*
 * Runs one load as a chain of requests. The first request and each followed link go out through a
 * connection whose handler ends in requestCompleted(), which sorts the outcome into a page, a
 * cancellation or a failure. A page is appended to the data source and shown, then either ends the
 * load or leads to the next link, depending on the paging mode. _connection marks the request that
 * currently speaks for the load, while _nextLink holds a page still to be fetched. Delegate calls
 * and cached answers can re-enter these methods, so state is stored before a connection is
 * started.
 */
#include "social/ui/KTGraphObjectPagingLoader.h"

#include "social/network/KTErrorUtility.h"

using platform::Ref;

bool KTGraphObjectPagingLoader::initWithDataSource(KTGraphObjectTableDataSource* dataSource,
                                                   KTGraphObjectPagingMode pagingMode) {
    // Must be set before setDataSource(), which reads the mode to decide whether to register for
    // the loading row's requests.
    _pagingMode = pagingMode;
    setDataSource(dataSource);
    _isResultFromCache = false;
    return true;
}

void KTGraphObjectPagingLoader::setDataSource(KTGraphObjectTableDataSource* dataSource) {
    // Unhooks only itself: a source that another loader has since taken over keeps its new
    // delegate.
    if (_dataSource && _dataSource->dataNeededDelegate() == this) _dataSource->setDataNeededDelegate(nullptr);
    _dataSource = dataSource;
    if (_dataSource)
        _dataSource->setDataNeededDelegate(_pagingMode == KTGraphObjectPagingModeAsNeeded ? this : nullptr);
}

void KTGraphObjectPagingLoader::setTableView(platform::TableView* tableView) {
    _tableView = tableView;
    // Without a table the immediate mode stops after a page and leaves its link in _nextLink;
    // attaching a table resumes from there. Passing null only detaches.
    if (_pagingMode == KTGraphObjectPagingModeImmediate && _nextLink && tableView) followNextLink();
}

void KTGraphObjectPagingLoader::startConnection(Ref<KTRequestConnection> connection, KTRequest* request) {
    // The handler holds the loader weakly, since the loader holds the connection and a strong
    // reference back would keep both alive. An answer that arrives after the loader is gone is
    // dropped.
    platform::WeakRef<KTGraphObjectPagingLoader> self(this);
    connection->addRequest(request, [self](KTRequestConnection* c, const KTGraphValue& result,
                                           const std::optional<platform::Error>& error) {
        Ref<KTGraphObjectPagingLoader> loader = self.lock();
        if (!loader) return;
        // Set before the page is handled, so that the delegate can already ask
        // isResultFromCache(). One cached page marks the whole load; only a new load lowers the
        // flag.
        if (c && c->isResultFromCache()) loader->_isResultFromCache = true;
        loader->requestCompleted(c, result, error);
    });
}

void KTGraphObjectPagingLoader::startLoadingWithRequest(KTRequest* request,
                                                        const std::optional<std::string>& cacheIdentity,
                                                        bool skipRoundtripIfCached) {
    // The delegate may release the loader from within its callbacks, so it is held until the
    // method returns.
    Ref<KTGraphObjectPagingLoader> keep(this);
    if (_dataSource) _dataSource->prepareForNewRequest();
    cancel();
    _isResultFromCache = false;
    _cacheIdentity = cacheIdentity;
    _skipRoundtripIfCached = skipRoundtripIfCached;
    _loadedURLs.clear();
    Ref<KTRequestConnection> connection =
        platform::make<KTRequestConnection>([](KTRequestConnection& c) { return c.init(); });
    startConnection(connection, request);
    // Stored before the start because requestCompleted() compares against it, and a cached answer
    // arrives during the start.
    _connection = connection;
    if (connection->urlRequest()) _loadedURLs.insert(connection->urlRequest()->url());
    // Told before the start: an answer from the cache completes inside it.
    if (_delegate && connection->urlRequest())
        _delegate->pagingLoaderWillLoadURL(this, connection->urlRequest()->url());
    // The delegate may have reset the loader or begun another load in the call above; this
    // connection is then no longer the current one and is not started.
    if (_connection == connection) connection->startWithCacheIdentity(_cacheIdentity, _skipRoundtripIfCached);
}

void KTGraphObjectPagingLoader::followNextLink() {
    if (!_nextLink || !_session) return;
    Ref<KTGraphObjectPagingLoader> keep(this);
    cancel();
    _connection = nullptr;
    // Copied because _nextLink is cleared below, before the connection starts, while the address
    // is still needed.
    const std::string link = *_nextLink;
    if (_delegate) _delegate->pagingLoaderWillLoadURL(this, link);
    Ref<KTRequest> request =
        platform::make<KTRequest>([&](KTRequest& r) { return r.initWithSession(_session.get(), std::nullopt); });
    Ref<KTRequestConnection> connection =
        platform::make<KTRequestConnection>([](KTRequestConnection& c) { return c.init(); });
    startConnection(connection, request.get());
    // The link is used as it stands, with its own query.
    connection->setUrlRequest(platform::URLRequest::requestWithURL(link));
    // Cleared before the start: a cached answer stores the following page's link during it, which
    // a later reset would wipe out. It also means a second request from the loading row finds no
    // link and does nothing while this page is under way.
    _nextLink.reset();
    _loadedURLs.insert(link);
    _connection = connection;
    connection->startWithCacheIdentity(_cacheIdentity, _skipRoundtripIfCached);
}

void KTGraphObjectPagingLoader::requestCompleted(KTRequestConnection* connection, const KTGraphValue& result,
                                                 const std::optional<platform::Error>& error) {
    Ref<KTGraphObjectPagingLoader> keep(this);
    // A connection replaced by a newer load no longer speaks for this one.
    const bool current = !connection || connection == _connection.get();
    // Cleared before the page is handled, because handling it may follow the next link and store a
    // new connection here.
    if (current) _connection = nullptr;
    std::optional<platform::Error> failure = error;
    KTGraphObject* page = result.graphObject();
    if (!failure) {
        KTGraphObject* checked = page;
        if (checked && checked->objectForKey("data").graphArray()) {
            addResultsAndUpdateView(page);
            return;
        }
        // A reply without an error still fails if it is no object or its "data" is no array; the
        // parsed reply travels with the error.
        platform::Error mismatch(kKTSDKPrefix, KTErrorProtocolMismatch,
                                 platform::Value::Dictionary{{KTErrorParsedJSONResponseKey, result.jsonValue()}});
        if (_session) mismatch.setObject(KTErrorSessionKey, _session.get());
        failure = std::move(mismatch);
    }
    // Tested before the check for the current connection, so the delegate also hears of the
    // cancellation of a request that has already been replaced.
    if (failure->domain() == kKTSDKPrefix && failure->code() == KTErrorOperationCancelled) {
        if (_delegate) _delegate->pagingLoaderWasCancelled(this);
        return;
    }
    if (!current) return;
    // The delegate hears the error first and pagingLoaderDidFinishLoading second.
    if (_delegate) _delegate->pagingLoaderHandleError(this, *failure);
    finishLoading(FinishedBy::Failure);
}

void KTGraphObjectPagingLoader::finishLoading(FinishedBy reason) {
    // With the link gone, neither the loading row nor a newly attached table can continue a
    // finished load.
    _nextLink.reset();
    if (_dataSource) _dataSource->appendGraphObjects(std::nullopt);
    // A load that failed before its first page leaves the list that was
    // shown: its sections are not rebuilt from nothing.
    if (reason == FinishedBy::Failure && _dataSource && !_dataSource->data()) {
        if (_tableView) _tableView->reloadData();
    } else {
        updateView();
    }
    if (_delegate) _delegate->pagingLoaderDidFinishLoading(this);
}

void KTGraphObjectPagingLoader::addResultsAndUpdateView(KTGraphObject* page) {
    Ref<KTGraphObjectPagingLoader> keep(this);
    Ref<KTGraphObject> keptPage(page);
    KTGraphObjectArray* data = page ? page->objectForKey("data").graphArray() : nullptr;
    std::vector<Ref<KTGraphObject>> objects;
    if (data)
        for (std::size_t i = 0; i < data->count(); ++i)
            // Entries that are no objects cannot be listed.
            if (KTGraphObject* object = data->objectAtIndex(i).graphObject()) objects.emplace_back(object);
    // An empty page ends the load without pagingLoaderDidLoadData.
    if (objects.empty()) {
        finishLoading(FinishedBy::LastPage);
        return;
    }
    KTGraphObject* paging = page->objectForKey("paging").graphObject();
    const KTGraphValue next = paging ? paging->objectForKey("next") : KTGraphValue();
    _nextLink = next.value().isString() ? std::optional<std::string>(next.value().string()) : std::nullopt;
    // A link back to a page of this load would list it again, and again.
    if (_nextLink && _loadedURLs.count(*_nextLink)) _nextLink.reset();
    // Noted now because the reload and the delegate call below may follow the link and clear it,
    // which would then look like a last page.
    const bool lastPage = !_nextLink;

    if (!_dataSource) return;
    std::size_t newIDs = 0;
    // With an empty list or no table there is no scroll position to keep.
    if (!_dataSource->hasGraphObjects() || !_tableView) {
        newIDs = _dataSource->appendGraphObjects(objects);
        updateView();
    } else {
        // Keep the user's place: the row at the top of the screen stays
        // where it is while rows are added above or below it.
        std::vector<platform::IndexPath> visible = _tableView->indexPathsForVisibleRows();
        Ref<KTGraphObject> anchor;
        double anchorTop = 0;
        const platform::Point offset = _tableView->contentOffset();
        if (!visible.empty()) {
            const platform::IndexPath path = visible.size() >= 2 ? visible[1] : visible[0];
            anchor = _dataSource->itemAtIndexPath(path);
            anchorTop = _tableView->rectForRow(path).minY();
        }
        newIDs = _dataSource->appendGraphObjects(objects);
        updateView();
        // For example, with the offset at 400 and the anchor row's top at 440, rows added above
        // may move that top to 620. The offset becomes 400 + 620 - 440 = 580, and the row still
        // sits 40 below the upper edge. The new top is read after updateView(), once the table
        // knows the new rows.
        if (anchor)
            if (auto moved = _dataSource->indexPathForItem(anchor.get()))
                _tableView->setContentOffset({offset.x, offset.y + _tableView->rectForRow(*moved).minY() - anchorTop});
    }
    if (_delegate) _delegate->pagingLoaderDidLoadData(this, keptPage.get());
    // A page that lists no new id ends the load too: a server whose cursor
    // is new on every page while its rows go round, or come without ids,
    // would be followed for ever, the spinner on.
    if (lastPage || newIDs == 0) {
        finishLoading(FinishedBy::LastPage);
        return;
    }
    // Otherwise the link waits in _nextLink, for the loading row or for a table to be attached.
    if (_pagingMode == KTGraphObjectPagingModeImmediateViewless ||
        (_pagingMode == KTGraphObjectPagingModeImmediate && _tableView))
        followNextLink();
}

void KTGraphObjectPagingLoader::updateView() {
    // The sections are rebuilt first, so that the table reloads from the new rows.
    if (_dataSource) _dataSource->update();
    if (_tableView) _tableView->reloadData();
}

void KTGraphObjectPagingLoader::cancel() {
    // The local reference keeps the connection alive while it cancels, even if its handler clears
    // _connection meanwhile.
    if (Ref<KTRequestConnection> connection = _connection) connection->cancel();
}

void KTGraphObjectPagingLoader::reset() {
    cancel();
    // From here on an error from the old connection no longer counts as current and is dropped.
    _connection = nullptr;
    _nextLink.reset();
    _loadedURLs.clear();
}

void KTGraphObjectPagingLoader::graphObjectTableDataSourceNeedsData(KTGraphObjectTableDataSource*,
                                                                    platform::IndexPath) {
    if (_pagingMode == KTGraphObjectPagingModeAsNeeded) followNextLink();
}
