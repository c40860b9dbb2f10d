// What the friend and place pickers share: a table of graph objects fed by a
// paging loader, a selection manager as the table's delegate, a spinner,
// and a session kept in step with the process's active session, whose
// closing clears the list. The pickers add their request, their texts and
// their answers to the loader.
//
// Owner graph (no cycles of strong references):
//   picker --Ref--> data source <--Ref-- selection manager <--Ref-- picker
//   picker --Ref--> loader --Ref--> data source
//   data source, selection manager, loader --raw--> picker (cleared when the picker goes)
#pragma once

#include <optional>
#include <set>
#include <string>

#include "platform/foundation/ObserverToken.h"
#include "platform/widgets/ActivityIndicator.h"
#include "platform/widgets/TableView.h"
#include "social/session/KTSession.h"
#include "social/ui/KTGraphObjectPagingLoader.h"
#include "social/ui/KTGraphObjectTableDataSource.h"
#include "social/ui/KTGraphObjectTableSelection.h"
#include "social/ui/KTViewController.h"

class KTGraphObjectPickerViewController : public KTViewController,
                                          public KTGraphObjectViewControllerDelegate,
                                          public KTGraphObjectSelectionChangedDelegate,
                                          public KTGraphObjectPagingLoaderDelegate {
public:
    platform::ActivityIndicator* spinner() const { return _spinner.get(); }
    void setSpinner(platform::ActivityIndicator* spinner) { _spinner = spinner; }
    platform::TableView* tableView() const { return _tableView.get(); }
    void setTableView(platform::TableView* tableView) { _tableView = tableView; }
    bool itemPicturesEnabled() const { return _dataSource->itemPicturesEnabled(); }
    void setItemPicturesEnabled(bool enabled) { _dataSource->setItemPicturesEnabled(enabled); }
    const std::set<std::string>& fieldsForRequest() const { return _fieldsForRequest; }
    void setFieldsForRequest(std::set<std::string> fields) { _fieldsForRequest = std::move(fields); }
    KTSession* session() const { return _session.get(); }
    // A different session: its "state" is observed from now on; following
    // the active session exactly when the new one is null.
    void setSession(KTSession* session);
    bool trackActiveSession() const { return _trackActiveSession; }
    void setTrackActiveSession(bool track) { _trackActiveSession = track; }
    KTGraphObjectTableDataSource* dataSource() const { return _dataSource.get(); }
    KTGraphObjectTableSelection* selectionManager() const { return _selectionManager.get(); }
    KTGraphObjectPagingLoader* loader() const { return _loader.get(); }

    void viewDidLoad() override;
    // The loader forgets the table; the spinner and the table go.
    void viewDidUnload();
    void updateView();
    void clearSelection();
    // Empties the list and the selection and resets the loader.
    void clearData();
    void centerAndStartSpinner();

protected:
    // Sets up the three parts; the picker then adjusts them.
    bool initializeParts(platform::Image* defaultPicture, KTGraphObjectPagingMode mode);
    ~KTGraphObjectPickerViewController() override;
    // No session, or following the active session and it is not the open
    // active session: take the open active session.
    void updateSessionForLoad();
    void stopSpinner();
    // A tag for the elapsed-time log entries of this picker.
    unsigned long timingTag() const { return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(this)); }

    void canvasDidResize() override;

private:
    void sessionStateChanged(KTSession* session);

    platform::Ref<platform::ActivityIndicator> _spinner;
    platform::Ref<platform::TableView> _tableView;
    std::set<std::string> _fieldsForRequest;
    platform::Ref<KTSession> _session;
    platform::ObserverToken _sessionObservation;
    bool _trackActiveSession = true;
    platform::Ref<KTGraphObjectTableDataSource> _dataSource;
    platform::Ref<KTGraphObjectTableSelection> _selectionManager;
    platform::Ref<KTGraphObjectPagingLoader> _loader;
};
