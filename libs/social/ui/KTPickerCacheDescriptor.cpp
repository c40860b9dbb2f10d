#include "social/ui/KTPickerCacheDescriptor.h"

KTPickerCacheDescriptor::~KTPickerCacheDescriptor() {
    if (_loader) _loader->setDelegate(nullptr);
}

void KTPickerCacheDescriptor::runPrefetch(KTSession* session, KTGraphObjectTableDataSource* dataSource,
                                          KTGraphObjectPagingMode mode, KTRequest* request,
                                          const std::string& cacheIdentity) {
    if (_loader) _loader->setDelegate(nullptr);
    _loader = platform::make<KTGraphObjectPagingLoader>(
        [&](KTGraphObjectPagingLoader& l) { return l.initWithDataSource(dataSource, mode); });
    _loader->setSession(session);
    _loader->setDelegate(this);
    _fetchFailed = false;
    // One hold however many prefetches were started: the last one to end
    // lets go (an earlier loader no longer reports here).
    _running = this;
    platform::Ref<KTGraphObjectPagingLoader> loader = _loader;
    loader->startLoadingWithRequest(request, cacheIdentity, false);
}

void KTPickerCacheDescriptor::endPrefetch(bool completed) {
    if (_loader) _loader->setDelegate(nullptr);
    _loader = nullptr;
    if (completed) _hasCompletedFetch = true;
    // Last: this may be the last count on the descriptor.
    platform::Ref<KTPickerCacheDescriptor> hold = std::move(_running);
    _running = nullptr;
}
