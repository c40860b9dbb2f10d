/*
 * Keeps a vector of selected graph objects and the check marks on their rows in step. Taps arrive
 * in didSelectRow() and didDeselectRow(), are turned into items by the data source, and end in
 * selectItem() or deselectItem(), which replace the vector, mark the cell if there is one and,
 * when asked, start the delayed notice. The bulk calls go through the same two methods without a
 * notice, so a caller that wants one calls selectionChanged() once afterwards.
 */
#include "social/ui/KTGraphObjectTableSelection.h"

#include <algorithm>

#include "platform/foundation/Log.h"
#include "social/ui/KTGraphObjectTableCell.h"

using platform::Ref;
using platform::TableViewCell;

bool KTGraphObjectTableSelection::initWithDataSource(KTGraphObjectTableDataSource* dataSource) {
    _dataSource = dataSource;
    // The data source holds this object by plain pointer while this object retains the data
    // source, so the destructor has to take the pointer back.
    if (_dataSource) _dataSource->setSelectionDelegate(this);
    _allowsMultipleSelection = true;
    _selection.clear();
    return true;
}

KTGraphObjectTableSelection::~KTGraphObjectTableSelection() {
    // Another selection may have registered with the same data source since; its registration must
    // stay.
    if (_dataSource && _dataSource->selectionDelegate() == this) _dataSource->setSelectionDelegate(nullptr);
}

bool KTGraphObjectTableSelection::selectionIncludesItem(KTGraphObject* item) const {
    return std::any_of(_selection.begin(), _selection.end(),
                       [&](const Ref<KTGraphObject>& s) { return KTGraphObject::isGraphObjectID(s.get(), item); });
}

void KTGraphObjectTableSelection::selectItem(KTGraphObject* item, KTGraphObjectTableCell* cell,
                                             bool raiseSelectionChanged) {
    if (!item) return;
    // An item whose ID is selected already is not added twice, but its cell is still marked and
    // the notice still goes out when asked for.
    if (!selectionIncludesItem(item)) {
        std::vector<Ref<KTGraphObject>> next = _selection;
        next.emplace_back(item);
        _selection = std::move(next);
    }
    if (cell) cell->setAccessory(TableViewCell::Accessory::Checkmark);
    if (raiseSelectionChanged) selectionChanged();
}

void KTGraphObjectTableSelection::deselectItem(KTGraphObject* item, KTGraphObjectTableCell* cell,
                                               bool raiseSelectionChanged) {
    if (!item) return;
    // Removing the first match is enough, because selectItem() adds no second object with a
    // matching ID.
    auto it = std::find_if(_selection.begin(), _selection.end(),
                           [&](const Ref<KTGraphObject>& s) { return KTGraphObject::isGraphObjectID(s.get(), item); });
    if (it != _selection.end()) {
        std::vector<Ref<KTGraphObject>> next = _selection;
        next.erase(next.begin() + (it - _selection.begin()));
        _selection = std::move(next);
    }
    if (cell) cell->setAccessory(TableViewCell::Accessory::None);
    if (raiseSelectionChanged) selectionChanged();
}

namespace {

// Null when the item is not listed or the table gives no cell for its row; selectItem() and
// deselectItem() then change the selection and skip the mark.
KTGraphObjectTableCell* cellOf(KTGraphObjectTableDataSource* source, platform::TableView* table, KTGraphObject* item) {
    if (!source || !table) return nullptr;
    auto path = source->indexPathForItem(item);
    return path ? dynamic_cast<KTGraphObjectTableCell*>(table->cellForRow(*path)) : nullptr;
}

}  // namespace

void KTGraphObjectTableSelection::selectItems(const std::vector<Ref<KTGraphObject>>& items,
                                              platform::TableView* tableView) {
    // The copy retains the items and stays unchanged if the caller passes selection(), which
    // selectItem() replaces during the loop.
    const std::vector<Ref<KTGraphObject>> copy = items;
    for (const auto& item : copy) selectItem(item.get(), cellOf(_dataSource.get(), tableView, item.get()), false);
}

void KTGraphObjectTableSelection::deselectItems(const std::vector<Ref<KTGraphObject>>& items,
                                                platform::TableView* tableView) {
    // `items` is often the selection itself, which deselecting replaces.
    const std::vector<Ref<KTGraphObject>> copy = items;
    for (const auto& item : copy) deselectItem(item.get(), cellOf(_dataSource.get(), tableView, item.get()), false);
}

void KTGraphObjectTableSelection::clearSelectionInTableView(platform::TableView* tableView) {
    // An empty selection raises no notice; otherwise one notice covers all the items removed.
    if (_selection.empty()) return;
    deselectItems(_selection, tableView);
    selectionChanged();
}

void KTGraphObjectTableSelection::selectionChanged() {
    // With no delegate at this moment no timer starts, so one set a little later does not hear of
    // this change. Each call starts its own timer: two quick changes give two notices.
    if (!_delegate) return;
    // The timer's block keeps this object alive until it has told the
    // delegate, and reads the delegate then: an owner going away clears it.
    Ref<KTGraphObjectTableSelection> self(this);
    platform::Timer::scheduledTimer(kChangeNoticeDelay, false, [self](platform::Timer*) {
        if (self->_delegate) self->_delegate->graphObjectTableSelectionDidChange(self.get());
    });
}

void KTGraphObjectTableSelection::didSelectRow(platform::TableView* table, platform::IndexPath path) {
    Ref<KTGraphObjectTableSelection> keep(this);
    auto* cell = dynamic_cast<KTGraphObjectTableCell*>(table->cellForRow(path));
    Ref<KTGraphObject> item(_dataSource ? _dataSource->itemAtIndexPath(path) : nullptr);
    if (!item) return;
    if (!selectionIncludesItem(item.get())) {
        // In single mode the old choice goes silently first, so moving from one row to another
        // raises one notice, from selectItem() below.
        if (!_allowsMultipleSelection) deselectItems(_selection, table);
        selectItem(item.get(), cell, true);
    } else {
        deselectItem(item.get(), cell, true);
    }
}

void KTGraphObjectTableSelection::didDeselectRow(platform::TableView* table, platform::IndexPath path) {
    // In multiple mode a tick comes off through didSelectRow() on a ticked row, so the table's own
    // deselection must leave it alone.
    if (_allowsMultipleSelection || !_dataSource) return;
    Ref<KTGraphObject> item(_dataSource->itemAtIndexPath(path));
    if (item) deselectItem(item.get(), dynamic_cast<KTGraphObjectTableCell*>(table->cellForRow(path)), false);
}

std::string KTGraphObjectTableSelection::description() const {
    std::string out = platform::format("<%s: %p, allowsMultipleSelection: %s, delegate: %p, selection: [",
                                       "KTGraphObjectTableSelection", static_cast<const void*>(this),
                                       _allowsMultipleSelection ? "YES" : "NO", static_cast<const void*>(_delegate));
    bool first = true;
    for (const auto& item : _selection) {
        // Items show by ID, so two items with IDs 1 and 2 print as "[1, 2]"; one without an ID
        // prints as a fixed marker.
        const KTGraphValue id = item->objectForKey("id");
        out += (first ? "" : ", ") +
               (id.isNull() ? std::string("<KTGraphObject>") : id.value().stringValue(id.value().description()));
        first = false;
    }
    return out + "]>";
}
