// The table data source of the graph-object lists (the friend and place
// pickers): keeps the objects loaded so far, groups them into sections under
// index keys (the first letter of a field, or the sections of the user's
// language with collation), sorts each section, fills the rows with
// KTGraphObjectTableCell, loads the row pictures, and shows a loading row at
// the end while more objects are expected.
//
// A load cycle:
//   clearGraphObjects() (or prepareForNewRequest() to keep the old sections
//   on screen until new data comes)
//   appendGraphObjects(page); update(); table->reloadData();   per page
//   appendGraphObjects(nullopt)                                 no more pages
//
// Sections and the index show only from 6 listed objects up. Everything runs
// on the main thread: the table's questions, the picture downloads'
// completions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/ui/Image.h"
#include "platform/widgets/IndexedCollation.h"
#include "platform/widgets/TableView.h"
#include "social/core/KTGraphObject.h"
#include "social/network/KTURLConnection.h"

class KTGraphObjectTableCell;
class KTGraphObjectTableDataSource;

// What a list shows of its objects; the controller (a picker) answers.
// Everything but the title is optional: the default answers nothing, which
// shows no suffix, subtitle or picture.
class KTGraphObjectViewControllerDelegate {
public:
    virtual std::string graphObjectTableDataSourceTitleOfItem(KTGraphObjectTableDataSource* source,
                                                              KTGraphObject* item) = 0;
    virtual std::optional<std::string> graphObjectTableDataSourceTitleSuffixOfItem(KTGraphObjectTableDataSource*,
                                                                                   KTGraphObject*) {
        return std::nullopt;
    }
    virtual std::optional<std::string> graphObjectTableDataSourceSubtitleOfItem(KTGraphObjectTableDataSource*,
                                                                                KTGraphObject*) {
        return std::nullopt;
    }
    virtual std::optional<std::string> graphObjectTableDataSourcePictureUrlOfItem(KTGraphObjectTableDataSource*,
                                                                                  KTGraphObject*) {
        return std::nullopt;
    }
    // Nothing: not answered, every object is listed.
    virtual std::optional<bool> graphObjectTableDataSourceFilterIncludesItem(KTGraphObjectTableDataSource*,
                                                                             KTGraphObject*) {
        return std::nullopt;
    }
    virtual void graphObjectTableDataSourceCustomizeTableCell(KTGraphObjectTableDataSource*, KTGraphObjectTableCell*) {}

protected:
    ~KTGraphObjectViewControllerDelegate() = default;
};

class KTGraphObjectSelectionQueryDelegate {
public:
    virtual bool graphObjectTableDataSourceSelectionIncludesItem(KTGraphObjectTableDataSource* source,
                                                                 KTGraphObject* item) = 0;

protected:
    ~KTGraphObjectSelectionQueryDelegate() = default;
};

class KTGraphObjectDataSourceDataNeededDelegate {
public:
    virtual void graphObjectTableDataSourceNeedsData(KTGraphObjectTableDataSource* source,
                                                     platform::IndexPath triggeredByIndexPath) = 0;

protected:
    ~KTGraphObjectDataSourceDataNeededDelegate() = default;
};

// One key of a sort: the field, its direction; strings compare in the user's
// language, case ignored.
struct KTSortDescriptor {
    std::string key;
    bool ascending = true;
    bool operator==(const KTSortDescriptor&) const = default;
};

class KTGraphObjectTableDataSource : public platform::Object, public platform::TableViewDataSource {
public:
    static constexpr const char* kCellIdentifier = "ktTableCell";
    // From this many listed objects up, sections and the index show.
    static constexpr std::size_t kMinimumCountToShowSections = 6;

    bool init();

    platform::Image* defaultPicture() const { return _defaultPicture.get(); }
    void setDefaultPicture(platform::Image* picture) { _defaultPicture = picture; }
    // Not retained.
    KTGraphObjectViewControllerDelegate* controllerDelegate() const { return _controllerDelegate; }
    void setControllerDelegate(KTGraphObjectViewControllerDelegate* d) { _controllerDelegate = d; }
    KTGraphObjectSelectionQueryDelegate* selectionDelegate() const { return _selectionDelegate; }
    void setSelectionDelegate(KTGraphObjectSelectionQueryDelegate* d) { _selectionDelegate = d; }
    KTGraphObjectDataSourceDataNeededDelegate* dataNeededDelegate() const { return _dataNeededDelegate; }
    void setDataNeededDelegate(KTGraphObjectDataSourceDataNeededDelegate* d) { _dataNeededDelegate = d; }

    const std::optional<std::string>& groupByField() const { return _groupByField; }
    void setGroupByField(const std::optional<std::string>& field) { _groupByField = field; }
    bool useCollation() const { return _useCollation; }
    void setUseCollation(bool use);
    platform::IndexedCollation* collation() const { return _collation.get(); }
    bool itemTitleSuffixEnabled() const { return _itemTitleSuffixEnabled; }
    void setItemTitleSuffixEnabled(bool enabled) { _itemTitleSuffixEnabled = enabled; }
    bool itemPicturesEnabled() const { return _itemPicturesEnabled; }
    void setItemPicturesEnabled(bool enabled) { _itemPicturesEnabled = enabled; }
    bool itemSubtitleEnabled() const { return _itemSubtitleEnabled; }
    void setItemSubtitleEnabled(bool enabled) { _itemSubtitleEnabled = enabled; }
    const std::vector<KTSortDescriptor>& sortDescriptors() const { return _sortDescriptors; }
    void setSortDescriptors(std::vector<KTSortDescriptor> descriptors) { _sortDescriptors = std::move(descriptors); }
    void setSortingByFields(const std::vector<std::string>& fields, bool ascending);
    void setSortingBySingleField(const std::string& field, bool ascending) { setSortingByFields({field}, ascending); }

    // Everything loaded so far, in arrival order; nothing before the first
    // page of a load.
    const std::optional<std::vector<platform::Ref<KTGraphObject>>>& data() const { return _data; }
    const std::vector<std::string>& indexKeys() const { return _indexKeys; }
    const std::map<std::string, std::vector<platform::Ref<KTGraphObject>>>& indexMap() const { return _indexMap; }
    bool expectingMoreGraphObjects() const { return _expectingMoreGraphObjects; }
    bool showSections() const { return _showSections; }
    std::size_t pendingURLConnectionCount() const { return _pendingURLConnections.size(); }

    // The fields a request asks for: `fields`, `more` and the grouping field,
    // sorted case-insensitively and joined with ",".
    std::string fieldsForRequestIncluding(const std::set<std::string>& fields,
                                          const std::vector<std::string>& more = {}) const;
    void prepareForNewRequest();
    void clearGraphObjects();
    // Nothing: the last page has come. An object whose "id" is listed
    // already (a page served twice, or overlapping pages) is left out,
    // whether the id is written as text or as a number. Returns how many
    // objects with an id new to the list were added: an object without an id
    // is listed but not counted, as nothing tells it from one listed before.
    std::size_t appendGraphObjects(const std::optional<std::vector<platform::Ref<KTGraphObject>>>& objects);
    bool hasGraphObjects() const { return _data && !_data->empty(); }
    void bindTableView(platform::TableView* tableView);
    void cancelPendingRequests();
    // Rebuilds the sections from the data; the caller reloads the table.
    void update();

    std::string indexKeyOfItem(KTGraphObject* item) const;
    KTGraphObject* itemAtIndexPath(platform::IndexPath path) const;
    std::optional<platform::IndexPath> indexPathForItem(KTGraphObject* item) const;
    bool isLastSection(int section) const;
    bool isActivityIndicatorIndexPath(platform::IndexPath path) const;
    std::string titleForSection(int section) const;
    const std::vector<platform::Ref<KTGraphObject>>* sectionItemsForSection(int section) const;
    // The picture of a row: the default picture while the download runs and
    // its bytes are decoded (off the main thread, for
    // KTGraphObjectTableCell::pictureUse()); the row's cell then shows the
    // downloaded one, unless its bytes are no picture. The download counts
    // as pending until its picture is decoded. Decoded pictures are kept for
    // the process, whichever list decoded them, within kKeptPictureBytes:
    // bytes the connection answers from its cache that were decoded already
    // give their picture at once, in this list and in any list made later.
    platform::Image* tableViewImageForItem(platform::TableView* tableView, KTGraphObject* item);
    // The decoded pictures kept for the process: one for each address, with
    // the bytes it was decoded from. Their pixels, bytes and addresses
    // together stay within the limit; the least recently shown goes first,
    // and a picture larger than the limit is not kept.
    static constexpr std::size_t kKeptPictureBytes = 16u << 20;
    static std::size_t keptPictureCount();
    static std::size_t keptPictureBytes();
    static std::size_t keptPictureByteLimit();
    // Lowering the limit lets go of the least recently shown at once; 0
    // keeps none.
    static void setKeptPictureByteLimit(std::size_t limit);
    static void removeAllKeptPictures();
    KTGraphObjectTableCell* cellWithTableView(platform::TableView* tableView);

    // The table's data source.
    int numberOfSections(platform::TableView* table) override;
    int numberOfRows(platform::TableView* table, int section) override;
    platform::TableViewCell* cellForRow(platform::TableView* table, platform::IndexPath path) override;
    std::optional<std::string> titleForHeader(platform::TableView* table, int section) override;
    std::vector<std::string> sectionIndexTitles(platform::TableView* table) override;
    int sectionForSectionIndexTitle(platform::TableView* table, const std::string& title, int index) override;
    bool canEditRow(platform::TableView*, platform::IndexPath) const { return false; }

protected:
    ~KTGraphObjectTableDataSource() override;

private:
    const std::vector<std::string>& titles() const;
    bool includes(KTGraphObject* item);
    // Whether it was pending.
    bool removePendingConnection(KTURLConnection* connection);
    // The picture decoded before from these bytes at this address, or null.
    static platform::Ref<platform::Image> keptPicture(const std::string& url, const platform::Data& bytes);
    static void keepPicture(const std::string& url, std::shared_ptr<const platform::Data> bytes,
                            platform::Image* picture);

    platform::Ref<platform::Image> _defaultPicture;
    KTGraphObjectViewControllerDelegate* _controllerDelegate = nullptr;
    KTGraphObjectSelectionQueryDelegate* _selectionDelegate = nullptr;
    KTGraphObjectDataSourceDataNeededDelegate* _dataNeededDelegate = nullptr;
    std::optional<std::string> _groupByField;
    bool _useCollation = false;
    bool _itemTitleSuffixEnabled = false;
    bool _itemPicturesEnabled = false;
    bool _itemSubtitleEnabled = false;
    std::vector<KTSortDescriptor> _sortDescriptors;
    std::optional<std::vector<platform::Ref<KTGraphObject>>> _data;
    std::set<std::string> _listedIDs;  // the "id" of every object in _data that has one, as text
    std::vector<std::string> _indexKeys;
    std::map<std::string, std::vector<platform::Ref<KTGraphObject>>> _indexMap;
    // Picture downloads in flight; each keeps itself alive while it runs.
    std::vector<platform::Ref<KTURLConnection>> _pendingURLConnections;
    bool _expectingMoreGraphObjects = true;
    platform::Ref<platform::IndexedCollation> _collation;
    bool _showSections = false;
};

// A string field of a graph object; nothing when absent or not a string.
std::optional<std::string> KTStringField(KTGraphObject* item, const std::string& key);
// The picture address of a picker's item: "picture" when it is a string,
// else "picture" / "data" / "url"; nothing when neither is a string.
std::optional<std::string> KTPictureURLOfItem(KTGraphObject* item);
