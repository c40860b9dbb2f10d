// What the pickers' cache descriptors share: a prefetch that runs a picker's
// request through a paging loader without a table, under the picker's cache
// identity, so that the picker later finds the answers in the response
// cache. The descriptor keeps itself alive while its prefetch runs and lets
// go when the prefetch ends, however it ends (finished, failed, cancelled);
// hasCompletedFetch() says whether it finished without an error.
#pragma once

#include <string>

#include "social/session/KTCacheDescriptor.h"
#include "social/ui/KTGraphObjectPagingLoader.h"

class KTPickerCacheDescriptor : public KTCacheDescriptor, public KTGraphObjectPagingLoaderDelegate {
public:
    KTGraphObjectPagingLoader* loader() const { return _loader.get(); }
    bool hasCompletedFetch() const { return _hasCompletedFetch; }
    // Whether a prefetch runs (and holds the descriptor).
    bool isPrefetching() const { return _running != nullptr; }

    void pagingLoaderHandleError(KTGraphObjectPagingLoader*, const platform::Error&) override { _fetchFailed = true; }
    void pagingLoaderDidFinishLoading(KTGraphObjectPagingLoader*) override { endPrefetch(!_fetchFailed); }
    // Without a table nothing asks a loader that pages as needed for more:
    // its first page is the whole prefetch.
    void pagingLoaderDidLoadData(KTGraphObjectPagingLoader* loader, KTGraphObject*) override {
        if (loader->pagingMode() == KTGraphObjectPagingModeAsNeeded) endPrefetch(!_fetchFailed);
    }
    void pagingLoaderWasCancelled(KTGraphObjectPagingLoader*) override { endPrefetch(false); }

protected:
    ~KTPickerCacheDescriptor() override;
    // Detaches from an earlier prefetch's loader, then loads `request` on a
    // new loader over `dataSource` in `mode`.
    void runPrefetch(KTSession* session, KTGraphObjectTableDataSource* dataSource, KTGraphObjectPagingMode mode,
                     KTRequest* request, const std::string& cacheIdentity);
    void resetFetchState() { _hasCompletedFetch = false; }

private:
    void endPrefetch(bool completed);

    platform::Ref<KTGraphObjectPagingLoader> _loader;
    platform::Ref<KTPickerCacheDescriptor> _running;
    bool _hasCompletedFetch = false;
    bool _fetchFailed = false;
};
