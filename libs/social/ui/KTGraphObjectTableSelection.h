// Which objects of a graph-object list are selected, single or multiple:
// the table's delegate for taps, the data source's answer to "is this one
// selected", and the check marks on the rows. Objects are the same when
// their "id" strings are (KTGraphObject::isGraphObjectID), so a row stays
// ticked across reloads that bring new instances.
//
// The delegate hears of a change 0.1 s later through the run loop, never
// from inside the tap; `selection()` is a new vector after every change.
#pragma once

#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/foundation/Timer.h"
#include "social/ui/KTGraphObjectTableDataSource.h"

class KTGraphObjectTableCell;
class KTGraphObjectTableSelection;

class KTGraphObjectSelectionChangedDelegate {
public:
    virtual void graphObjectTableSelectionDidChange(KTGraphObjectTableSelection* selection) = 0;

protected:
    ~KTGraphObjectSelectionChangedDelegate() = default;
};

class KTGraphObjectTableSelection : public platform::Object,
                                    public platform::TableViewDelegate,
                                    public KTGraphObjectSelectionQueryDelegate {
public:
    static constexpr double kChangeNoticeDelay = 0.1;

    bool initWithDataSource(KTGraphObjectTableDataSource* dataSource);

    // Not retained.
    KTGraphObjectSelectionChangedDelegate* delegate() const { return _delegate; }
    void setDelegate(KTGraphObjectSelectionChangedDelegate* delegate) { _delegate = delegate; }
    const std::vector<platform::Ref<KTGraphObject>>& selection() const { return _selection; }
    bool allowsMultipleSelection() const { return _allowsMultipleSelection; }
    void setAllowsMultipleSelection(bool allows) { _allowsMultipleSelection = allows; }
    KTGraphObjectTableDataSource* dataSource() const { return _dataSource.get(); }

    // `cell` may be null.
    void selectItem(KTGraphObject* item, KTGraphObjectTableCell* cell, bool raiseSelectionChanged);
    void deselectItem(KTGraphObject* item, KTGraphObjectTableCell* cell, bool raiseSelectionChanged);
    // Without a change notice; rows found in the table get their marks.
    void selectItems(const std::vector<platform::Ref<KTGraphObject>>& items, platform::TableView* tableView);
    void deselectItems(const std::vector<platform::Ref<KTGraphObject>>& items, platform::TableView* tableView);
    void clearSelectionInTableView(platform::TableView* tableView);
    bool selectionIncludesItem(KTGraphObject* item) const;
    void selectionChanged();

    void didSelectRow(platform::TableView* table, platform::IndexPath path) override;
    void didDeselectRow(platform::TableView* table, platform::IndexPath path) override;
    bool graphObjectTableDataSourceSelectionIncludesItem(KTGraphObjectTableDataSource*, KTGraphObject* item) override {
        return selectionIncludesItem(item);
    }
    std::string description() const override;

protected:
    ~KTGraphObjectTableSelection() override;

private:
    KTGraphObjectSelectionChangedDelegate* _delegate = nullptr;
    std::vector<platform::Ref<KTGraphObject>> _selection;
    bool _allowsMultipleSelection = true;
    platform::Ref<KTGraphObjectTableDataSource> _dataSource;
};
