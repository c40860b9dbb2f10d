/*
 * Joins the parts of a picker screen: a data source, a selection manager and a paging loader, all
 * of which report back to this controller. The parts are built once and outlast the view, while
 * the table and spinner come and go with it. The controller also observes its session and empties
 * the list when that session is no longer open. Unless a session was set explicitly, it takes up
 * the active one when updateSessionForLoad() is called.
 */
#include "social/ui/KTGraphObjectPickerViewController.h"

#include "social/core/KTUtility.h"

using platform::Ref;

bool KTGraphObjectPickerViewController::initializeParts(platform::Image* defaultPicture, KTGraphObjectPagingMode mode) {
    // The data source comes first because the selection manager and the loader are both built on
    // it.
    _dataSource =
        platform::make<KTGraphObjectTableDataSource>([](KTGraphObjectTableDataSource& s) { return s.init(); });
    _dataSource->setDefaultPicture(defaultPicture);
    _dataSource->setControllerDelegate(this);
    _selectionManager = platform::make<KTGraphObjectTableSelection>(
        [&](KTGraphObjectTableSelection& s) { return s.initWithDataSource(_dataSource.get()); });
    _selectionManager->setDelegate(this);
    _loader = platform::make<KTGraphObjectPagingLoader>(
        [&](KTGraphObjectPagingLoader& l) { return l.initWithDataSource(_dataSource.get(), mode); });
    _loader->setDelegate(this);
    setDelegate(nullptr);
    _dataSource->setItemPicturesEnabled(true);
    _trackActiveSession = true;
    return true;
}

KTGraphObjectPickerViewController::~KTGraphObjectPickerViewController() {
    // The parts are reference counted and may outlive the picker, so their pointers back to it are
    // cleared. The null tests cover a picker whose parts were never built.
    if (_loader) {
        _loader->cancel();
        _loader->setDelegate(nullptr);
        _loader->setTableView(nullptr);
    }
    if (_dataSource) _dataSource->setControllerDelegate(nullptr);
    if (_selectionManager) _selectionManager->setDelegate(nullptr);
    if (_session) _session->removeObserver(_sessionObservation);
}

void KTGraphObjectPickerViewController::setSession(KTSession* session) {
    if (session == _session.get()) return;
    // The observation belongs to the old session and must be removed before _session is replaced.
    if (_session) _session->removeObserver(_sessionObservation);
    _session = session;
    _sessionObservation = {};
    if (_session) {
        // The session holds the observer; the picker removes it before it goes.
        _sessionObservation = _session->addObserver(
            "state", [this, observed = _session.get()](const std::string&, platform::KeyValueChange change) {
                if (change == platform::KeyValueChange::After) sessionStateChanged(observed);
            });
    }
    _loader->setSession(session);
    // Setting a session pins the picker to it; setting null returns it to following the active
    // session.
    _trackActiveSession = session == nullptr;
}

void KTGraphObjectPickerViewController::sessionStateChanged(KTSession* session) {
    // Ignores a notice from a session the picker has since replaced.
    if (session == _session.get() && !session->isOpen()) clearData();
}

void KTGraphObjectPickerViewController::updateSessionForLoad() {
    if (!_session || (_trackActiveSession && _session.get() != KTSession::activeSessionIfOpen())) {
        setSession(KTSession::activeSessionIfOpen());
        // setSession() has just switched tracking off for a session that was only picked up here,
        // so it is switched on again.
        _trackActiveSession = true;
    }
}

void KTGraphObjectPickerViewController::viewDidLoad() {
    KTViewController::viewDidLoad();
    KTLogger::registerCurrentTime(KTLoggingBehaviorPerformanceCharacteristics, timingTag());
    // A table that already exists is kept; after viewDidUnload() a new one is built.
    if (!_tableView) {
        _tableView = platform::make<platform::TableView>(
            [&](platform::TableView& t) { return t.initWithFrame(canvasView()->bounds()); });
        canvasView()->addSubview(_tableView.get());
    }
    if (!_spinner) {
        _spinner = platform::make<platform::ActivityIndicator>(
            [](platform::ActivityIndicator& a) { return a.initWithStyle(platform::ActivityIndicator::Style::Gray); });
        _spinner->setHidesWhenStopped(true);
        // Touches on the spinner go through to the table beneath it.
        _spinner->setUserInteractionEnabled(false);
        canvasView()->addSubview(_spinner.get());
    }
    _tableView->setDelegate(_selectionManager.get());
    _dataSource->bindTableView(_tableView.get());
    // Comes last because in the immediate mode attaching the table can follow a waiting link at
    // once, and by then the table must have its delegate and data.
    _loader->setTableView(_tableView.get());
}

void KTGraphObjectPickerViewController::canvasDidResize() {
    // A table placed inside some other view keeps its own frame.
    if (_tableView && _tableView->superview() == canvasView()) _tableView->setFrame(canvasView()->bounds());
}

void KTGraphObjectPickerViewController::viewDidUnload() {
    // In the immediate mode this also pauses paging: the next link waits until viewDidLoad()
    // attaches a table again. The list and the selection are kept.
    _loader->setTableView(nullptr);
    _spinner = nullptr;
    _tableView = nullptr;
}

void KTGraphObjectPickerViewController::updateView() {
    _dataSource->update();
    if (_tableView) _tableView->reloadData();
}

void KTGraphObjectPickerViewController::clearSelection() {
    _selectionManager->clearSelectionInTableView(_tableView.get());
}

void KTGraphObjectPickerViewController::clearData() {
    // Clearing the selection and cancelling the load can call out to delegates that may release
    // the picker.
    Ref<KTGraphObjectPickerViewController> keep(this);
    _dataSource->clearGraphObjects();
    clearSelection();
    if (_tableView) _tableView->reloadData();
    // Also drops the waiting link, so that a table attached later does not resume the old list.
    _loader->reset();
}

void KTGraphObjectPickerViewController::centerAndStartSpinner() {
    // There is no spinner before the view has loaded or after it was unloaded.
    if (!_spinner) return;
    KTUtility::centerView(_spinner.get(), _tableView.get());
    _spinner->startAnimating();
}

void KTGraphObjectPickerViewController::stopSpinner() {
    if (_spinner) _spinner->stopAnimating();
}
