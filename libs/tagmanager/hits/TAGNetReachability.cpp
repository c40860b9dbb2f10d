#include "tagmanager/hits/TAGNetReachability.h"

TAGNetReachability* TAGNetReachability::reachabilityWithHostName(const std::string& host) {
    return platform::makeAutoreleased<TAGNetReachability>(
        [&](TAGNetReachability& r) { return r.initWithHostName(host); });
}

bool TAGNetReachability::initWithHostName(const std::string& host) {
    _host = host;
    _checker = PAIReachabilityChecker::checker(this, host);
    return _checker != nullptr;
}

TAGNetReachability::~TAGNetReachability() { stop(); }

bool TAGNetReachability::start() {
    if (_started) return false;
    _started = _checker->start();
    if (!_started) _checker->stop();
    return _started;
}

void TAGNetReachability::stop() {
    if (!_started) return;
    _started = false;
    _checker->stop();
}

std::int32_t TAGNetReachability::reachabilityStatus() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _status;
}

void TAGNetReachability::setStatusChange(std::function<void(std::int32_t)> statusChange) {
    std::lock_guard<std::mutex> lock(_mutex);
    _statusChange = std::move(statusChange);
}

void TAGNetReachability::setReachabilityStatus(std::int32_t status) {
    std::function<void(std::int32_t)> report;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (status == _status) return;
        _status = status;
        report = _statusChange;
    }
    if (report) report(status);
}

void TAGNetReachability::setReachabilityApi(PAIReachabilityApi api) { _checker->setReachabilityApi(std::move(api)); }

void TAGNetReachability::connectionFailed() { _checker->connectionFailed(); }

void TAGNetReachability::connectionSucceeded() { _checker->connectionSucceeded(); }

void TAGNetReachability::reachabilityStatusChanged(PAIReachabilityChecker*, std::int32_t status) {
    setReachabilityStatus(status);
}
