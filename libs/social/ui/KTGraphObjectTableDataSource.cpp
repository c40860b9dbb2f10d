/*
 * Turns graph objects that arrive page by page into the sections and rows of a table.
 * appendGraphObjects() collects them without repeated ids, and update() filters, groups and sorts
 * them into an index; the table is answered from that index, so new objects show only after
 * update() and a reload. Making the cell of the loading row asks the data-needed delegate for
 * more. Row pictures are downloaded and decoded in the background, and a download's place in the
 * pending list decides whether its decoded picture may still be shown. Decoded pictures are shared
 * by all lists through one cache.
 */
#include "social/ui/KTGraphObjectTableDataSource.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>

#include "platform/foundation/JSON.h"
#include "platform/foundation/UTF16.h"
#include "platform/ui/OutsidePicture.h"
#include "social/core/KTLogger.h"
#include "social/core/KTSettings.h"
#include "social/network/KTMemoryCache.h"
#include "social/ui/KTGraphObjectTableCell.h"

using platform::IndexPath;
using platform::Ref;

// Only text counts: a number such as 5 under the key gives nullopt, not "5". A null item is
// allowed, so lookups can be chained without checks.
std::optional<std::string> KTStringField(KTGraphObject* item, const std::string& key) {
    if (!item) return std::nullopt;
    const KTGraphValue v = item->objectForKey(key);
    if (!v.value().isString()) return std::nullopt;
    return v.value().string();
}

std::optional<std::string> KTPictureURLOfItem(KTGraphObject* item) {
    if (!item) return std::nullopt;
    // The address comes in two shapes: "picture" is the address itself, or an object holding it
    // under "data" and then "url". A missing level ends in nullopt.
    KTGraphValue picture = item->objectForKey("picture");
    if (picture.value().isString()) return picture.value().string();
    KTGraphObject* object = picture.graphObject();
    KTGraphObject* data = object ? object->objectForKey("data").graphObject() : nullptr;
    return KTStringField(data, "url");
}

namespace {

// The first character of `text`, upper-cased in the user's language.
std::string upperFirstCharacter(const std::string& text) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
    // Takes a whole code point, so a character stored as two UTF-16 units is not cut in half.
    // "anna" gives "A", and an empty text stays empty. Upper-casing can lengthen the result: "ß"
    // gives "SS".
    if (platform::utf16Length(text) >= 2) s = icu::UnicodeString(s.char32At(0));
    s.toUpper();
    std::string out;
    s.toUTF8String(out);
    return out;
}

// The key under which an object's "id" is listed: one graph id is one key
// whether a reply writes it as text or as a number ("5", 5 and 5.0; an id
// beyond 64 bits comes from the reply as its exact digits, text); any other
// JSON value keys as its JSON text, apart from every id written as text or
// number. Nothing for an object without an id.
std::optional<std::string> listedIDKey(const platform::Value& id) {
    switch (id.type()) {
        case platform::Value::Type::Null: return std::nullopt;
        case platform::Value::Type::String: return id.string();
        case platform::Value::Type::Integer: return std::to_string(id.integerValue());
        case platform::Value::Type::Real: {
            const double real = id.realValue();
            // The bound keeps the cast within 64 bits. 5.0 becomes "5", the same key as the
            // integer 5, while 5.5 keeps its JSON text.
            if (std::trunc(real) == real && std::abs(real) < 9.0e18)
                return std::to_string(static_cast<std::int64_t>(real));
            return platform::jsonWrite(id).value_or(id.description());
        }
        default: {
            // Appended in place: GCC 12 warns falsely on `"..." + string`.
            std::string key(1, '\x1F');
            // Behind the control character, the JSON value true cannot be taken for the text id
            // "true".
            key += platform::jsonWrite(id).value_or(id.description());
            return key;
        }
    }
}

int compareValues(const platform::Value& a, const platform::Value& b) {
    // Missing values come first, as the smallest.
    if (a.isNull() || b.isNull()) return a.isNull() == b.isNull() ? 0 : (a.isNull() ? -1 : 1);
    // Numbers compare by value, so 2 comes before 10; as text, "10" would come first.
    if (a.isNumber() && b.isNumber()) return a.realValue() < b.realValue() ? -1 : (a.realValue() > b.realValue());
    // Mixed kinds compare as text. Case is ignored, so "anna" and "Anna" tie and the next sort
    // field decides.
    const std::string sa = a.isString() ? a.string() : a.description();
    const std::string sb = b.isString() ? b.string() : b.description();
    return platform::IndexedCollation::compareIgnoringCase(sa, sb);
}

}  // namespace

bool KTGraphObjectTableDataSource::init() {
    _pendingURLConnections.clear();
    _expectingMoreGraphObjects = true;
    return true;
}

KTGraphObjectTableDataSource::~KTGraphObjectTableDataSource() {
    if (!_pendingURLConnections.empty())
        KTLogger::singleShotLogEntry(KTLoggingBehaviorDeveloperErrors,
                                     "KTGraphObjectTableDataSource pending connection did not retain self");
}

void KTGraphObjectTableDataSource::setUseCollation(bool use) {
    if (use == _useCollation) return;
    _useCollation = use;
    // titles() follows this switch at once, while the index keeps the keys it was grouped by.
    // update() has to run before the table reads its sections again.
    _collation = use ? platform::IndexedCollation::currentCollation() : nullptr;
}

void KTGraphObjectTableDataSource::setSortingByFields(const std::vector<std::string>& fields, bool ascending) {
    std::vector<KTSortDescriptor> descriptors;
    // The first field weighs most, later ones only break ties, and all share one direction. The
    // new order shows after the next update().
    for (const std::string& field : fields) descriptors.push_back({field, ascending});
    _sortDescriptors = std::move(descriptors);
}

std::string KTGraphObjectTableDataSource::fieldsForRequestIncluding(const std::set<std::string>& fields,
                                                                    const std::vector<std::string>& more) const {
    // The set drops fields named twice, and the group field joins because update() reads it from
    // each object. The fields {"name", "id"} with "picture" added give "id,name,picture", the same
    // text whatever order they were given in.
    std::set<std::string> all = fields;
    all.insert(more.begin(), more.end());
    if (_groupByField) all.insert(*_groupByField);
    std::vector<std::string> sorted(all.begin(), all.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
        return platform::IndexedCollation::compareIgnoringCase(a, b) < 0;
    });
    std::string joined;
    for (const std::string& f : sorted) joined += (joined.empty() ? "" : ",") + f;
    return joined;
}

void KTGraphObjectTableDataSource::prepareForNewRequest() {
    // The index is left alone, so the old rows stay until the next update(). The listed ids must
    // go together with the objects, or the new reply's objects would be skipped as repeats.
    _data.reset();
    _listedIDs.clear();
    _expectingMoreGraphObjects = true;
}

void KTGraphObjectTableDataSource::clearGraphObjects() {
    // Unlike prepareForNewRequest() alone, this empties the index too, so no old row is left to
    // show.
    _indexKeys.clear();
    _indexMap.clear();
    prepareForNewRequest();
}

std::size_t KTGraphObjectTableDataSource::appendGraphObjects(
    const std::optional<std::vector<Ref<KTGraphObject>>>& objects) {
    // No list at all means the end of the pages and removes the loading row. An empty list is just
    // a page without objects and leaves the expectation as it was.
    if (!objects) {
        _expectingMoreGraphObjects = false;
        return 0;
    }
    if (!_data) _data.emplace();
    std::size_t newIDs = 0;
    for (const Ref<KTGraphObject>& object : *objects) {
        if (!object) continue;
        const std::optional<std::string> key = listedIDKey(object->objectForKey("id").value());
        // A repeated id is skipped, while objects without an id are listed each time but not
        // counted. With ids 1 and 2 listed, a page of 2, 3 and an object without an id adds two
        // objects and returns 1.
        if (key && !_listedIDs.insert(*key).second) continue;
        _data->push_back(object);
        if (key) ++newIDs;
    }
    return newIDs;
}

void KTGraphObjectTableDataSource::bindTableView(platform::TableView* tableView) {
    tableView->setDataSource(this);
    tableView->setRowHeight(KTGraphObjectTableCell::rowHeight());
}

void KTGraphObjectTableDataSource::cancelPendingRequests() {
    // A cancelled download calls its completion at once, which takes it out
    // of the set: walk a copy.
    const std::vector<Ref<KTURLConnection>> snapshot = _pendingURLConnections;
    for (const auto& connection : snapshot) connection->cancel();
    // Those whose pictures are being decoded are over as well: what they
    // decode is not shown.
    _pendingURLConnections.clear();
}

bool KTGraphObjectTableDataSource::includes(KTGraphObject* item) {
    // Without a delegate, or when it gives no answer, the object is listed.
    if (!_controllerDelegate) return true;
    return _controllerDelegate->graphObjectTableDataSourceFilterIncludesItem(this, item).value_or(true);
}

void KTGraphObjectTableDataSource::update() {
    // The filter is outside code and could drop the last reference to this object while the loop
    // still runs.
    Ref<KTGraphObjectTableDataSource> keep(this);
    // The new index is built aside and moved in at the end, so a filter that looks at the table
    // meanwhile still finds the old index whole.
    std::vector<std::string> keys;
    std::map<std::string, std::vector<Ref<KTGraphObject>>> map;
    std::size_t listed = 0;
    if (_data) {
        // A copy: the filter belongs to the controller and may append.
        const std::vector<Ref<KTGraphObject>> data = *_data;
        for (const auto& item : data) {
            if (!includes(item.get())) continue;
            const std::string key = indexKeyOfItem(item.get());
            auto [it, added] = map.try_emplace(key);
            // Each key is noted once, in order of first appearance.
            if (added) keys.push_back(key);
            it->second.push_back(item);
            ++listed;
        }
    }
    // Sorting stays within each section. It is stable, so objects equal in every field keep the
    // order they arrived in.
    if (!_sortDescriptors.empty()) {
        for (auto& [key, items] : map)
            std::stable_sort(items.begin(), items.end(), [&](const Ref<KTGraphObject>& a, const Ref<KTGraphObject>& b) {
                for (const KTSortDescriptor& d : _sortDescriptors) {
                    const KTGraphValue va = a->objectForKey(d.key), vb = b->objectForKey(d.key);
                    const int c = compareValues(va.value(), vb.value());
                    // Descending order turns the whole comparison round, so missing values then
                    // come last.
                    if (c != 0) return d.ascending ? c < 0 : c > 0;
                }
                return false;
            });
    }
    // With collation the section order comes from the collation's own titles, so the keys need no
    // sorting.
    if (!_useCollation)
        std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
            return platform::IndexedCollation::compareIgnoringCase(a, b) < 0;
        });
    // Counts the objects that passed the filter, not all those received.
    _showSections = listed >= kMinimumCountToShowSections;
    _indexKeys = std::move(keys);
    _indexMap = std::move(map);
}

const std::vector<std::string>& KTGraphObjectTableDataSource::titles() const {
    // A section number is a position in this list, and each title is looked up as a key in the
    // index. Both branches must therefore match what indexKeyOfItem() returns.
    return _useCollation && _collation ? _collation->sectionTitles() : _indexKeys;
}

std::string KTGraphObjectTableDataSource::indexKeyOfItem(KTGraphObject* item) const {
    // An object without the group field counts as "". Without collation such objects share one
    // section with an empty title, and so does the entire list when no group field is set.
    const std::string value = _groupByField ? KTStringField(item, *_groupByField).value_or("") : "";
    if (_useCollation && _collation) {
        const int section = _collation->sectionForString(value);
        return _collation->sectionTitles()[static_cast<std::size_t>(section)];
    }
    return upperFirstCharacter(value);
}

std::string KTGraphObjectTableDataSource::titleForSection(int section) const {
    const auto& t = titles();
    return section >= 0 && section < static_cast<int>(t.size()) ? t[static_cast<std::size_t>(section)] : "";
}

const std::vector<Ref<KTGraphObject>>* KTGraphObjectTableDataSource::sectionItemsForSection(int section) const {
    const auto& t = titles();
    if (section < 0 || section >= static_cast<int>(t.size())) return nullptr;
    auto it = _indexMap.find(t[static_cast<std::size_t>(section)]);
    // Null also stands for a title without objects, which is common with collation, where titles
    // exist whether or not they are used. The pointer reaches into the index and is good only
    // until update() or clearGraphObjects().
    return it == _indexMap.end() ? nullptr : &it->second;
}

KTGraphObject* KTGraphObjectTableDataSource::itemAtIndexPath(IndexPath path) const {
    const auto* items = sectionItemsForSection(path.section);
    if (!items || path.row < 0 || path.row >= static_cast<int>(items->size())) return nullptr;
    // The index owns the object; a caller that runs outside code must hold its own reference, as
    // cellForRow() does.
    return (*items)[static_cast<std::size_t>(path.row)].get();
}

std::optional<IndexPath> KTGraphObjectTableDataSource::indexPathForItem(KTGraphObject* item) const {
    if (!item) return std::nullopt;
    // The section is worked out from the given object and the row is then found by graph id, so
    // another copy of the object is found too. A copy whose group field now leads to another key
    // is not.
    const std::string key = indexKeyOfItem(item);
    auto it = _indexMap.find(key);
    if (it == _indexMap.end()) return std::nullopt;
    const auto& t = titles();
    auto title = std::find(t.begin(), t.end(), key);
    if (title == t.end()) return std::nullopt;
    const auto& items = it->second;
    for (std::size_t row = 0; row < items.size(); ++row)
        if (KTGraphObject::isGraphObjectID(items[row].get(), item))
            return IndexPath{static_cast<int>(title - t.begin()), static_cast<int>(row)};
    return std::nullopt;
}

bool KTGraphObjectTableDataSource::isLastSection(int section) const {
    // Without any titles this compares with -1, so no section is the last one. An empty list
    // without collation therefore has no loading row, and its first page cannot be asked for
    // through one.
    return section == static_cast<int>(titles().size()) - 1;
}

bool KTGraphObjectTableDataSource::isActivityIndicatorIndexPath(IndexPath path) const {
    if (!isLastSection(path.section)) return false;
    const auto* items = sectionItemsForSection(path.section);
    // The loading row sits just past the objects: row 3 after three of them, row 0 in an empty
    // last section. Whether that row exists at all is decided by numberOfRows().
    return path.row == static_cast<int>(items ? items->size() : 0);
}

int KTGraphObjectTableDataSource::numberOfSections(platform::TableView*) { return static_cast<int>(titles().size()); }

int KTGraphObjectTableDataSource::numberOfRows(platform::TableView*, int section) {
    const auto* items = sectionItemsForSection(section);
    int rows = items ? static_cast<int>(items->size()) : 0;
    // Both conditions matter: without a delegate nobody could be asked for the page the spinner
    // waits for.
    if (isLastSection(section) && _expectingMoreGraphObjects && _dataNeededDelegate) ++rows;
    return rows;
}

std::optional<std::string> KTGraphObjectTableDataSource::titleForHeader(platform::TableView*, int section) {
    const auto* items = sectionItemsForSection(section);
    // Sections without objects get no header, or a short list with collation would show a row of
    // bare titles.
    if (!_showSections || !items || items->empty()) return std::nullopt;
    return titleForSection(section);
}

std::vector<std::string> KTGraphObjectTableDataSource::sectionIndexTitles(platform::TableView*) {
    if (!_showSections) return {};
    if (_useCollation && _collation) return _collation->sectionIndexTitles();
    // With fewer than two sections there is nothing to jump between.
    if (_indexKeys.size() < 2) return {};
    return _indexKeys;
}

int KTGraphObjectTableDataSource::sectionForSectionIndexTitle(platform::TableView*, const std::string&, int index) {
    // The collation's index titles need not match its sections one to one, so it does the mapping.
    // Otherwise the index titles are the section titles, and the position is the section.
    return _useCollation && _collation ? _collation->sectionForSectionIndexTitleAtIndex(index) : index;
}

KTGraphObjectTableCell* KTGraphObjectTableDataSource::cellWithTableView(platform::TableView* tableView) {
    // A reused cell still carries its last row's contents, so cellForRow() must set or clear every
    // part of it.
    if (auto* cell = dynamic_cast<KTGraphObjectTableCell*>(tableView->dequeueReusableCell(kCellIdentifier)))
        return cell;
    KTGraphObjectTableCell* cell = platform::makeAutoreleased<KTGraphObjectTableCell>([](KTGraphObjectTableCell& c) {
        return c.initWithStyle(platform::TableViewCell::Style::Subtitle, kCellIdentifier);
    });
    cell->setSelectionStyle(platform::TableViewCell::SelectionStyle::None);
    return cell;
}

platform::TableViewCell* KTGraphObjectTableDataSource::cellForRow(platform::TableView* table, IndexPath path) {
    // The delegates called below could drop the last reference to this object.
    Ref<KTGraphObjectTableDataSource> keep(this);
    KTGraphObjectTableCell* cell = cellWithTableView(table);
    auto clear = [cell] {
        cell->setPicture(nullptr);
        cell->setSubtitle(std::nullopt);
        cell->setTitle(std::nullopt);
        cell->setTitleSuffix(std::nullopt);
        cell->setAccessory(platform::TableViewCell::Accessory::None);
        cell->setSelected(false);
    };
    if (isActivityIndicatorIndexPath(path)) {
        clear();
        cell->startAnimatingActivityIndicator();
        // This can run again whenever the loading row's cell is made, so the delegate has to cope
        // with being asked while a page is already on its way.
        if (_dataNeededDelegate) _dataNeededDelegate->graphObjectTableDataSourceNeedsData(this, path);
        return cell;
    }
    // The reused cell may have been the loading row.
    cell->stopAnimatingActivityIndicator();
    // Holds the object through the delegate calls, which may rebuild the index that owns it.
    Ref<KTGraphObject> item(itemAtIndexPath(path));
    if (!item) {
        clear();
        return cell;
    }
    // Gives a picture at once, the default one if need be; a downloaded picture replaces it in the
    // cell later.
    cell->setPicture(_itemPicturesEnabled ? tableViewImageForItem(table, item.get()) : nullptr);
    std::optional<std::string> suffix, subtitle;
    if (_controllerDelegate && _itemTitleSuffixEnabled)
        suffix = _controllerDelegate->graphObjectTableDataSourceTitleSuffixOfItem(this, item.get());
    if (_controllerDelegate && _itemSubtitleEnabled)
        subtitle = _controllerDelegate->graphObjectTableDataSourceSubtitleOfItem(this, item.get());
    cell->setTitleSuffix(suffix);
    cell->setSubtitle(subtitle);
    cell->setTitle(
        _controllerDelegate
            ? std::optional<std::string>(_controllerDelegate->graphObjectTableDataSourceTitleOfItem(this, item.get()))
            : std::nullopt);
    const bool selected =
        _selectionDelegate && _selectionDelegate->graphObjectTableDataSourceSelectionIncludesItem(this, item.get());
    cell->setAccessory(selected ? platform::TableViewCell::Accessory::Checkmark
                                : platform::TableViewCell::Accessory::None);
    cell->setSelected(selected);
    // Comes last, so that nothing set above overwrites the delegate's changes.
    if (_controllerDelegate) _controllerDelegate->graphObjectTableDataSourceCustomizeTableCell(this, cell);
    return cell;
}

platform::Image* KTGraphObjectTableDataSource::tableViewImageForItem(platform::TableView* tableView,
                                                                     KTGraphObject* item) {
    std::optional<std::string> url = _controllerDelegate
                                         ? _controllerDelegate->graphObjectTableDataSourcePictureUrlOfItem(this, item)
                                         : std::nullopt;
    // Without an address no download starts and the default picture is final.
    if (!url || url->empty()) return _defaultPicture.get();
    // The picture's bytes are decoded off the main thread, through the one
    // place for pictures from outside, and put in the row's cell when they
    // are; the download stays pending until then. The completion may run
    // inside the connection's set-up (an answer from the cache), before the
    // connection is known as pending: it is marked so then, and bytes
    // decoded before, by this list or another, give their kept picture at
    // once.
    struct Outcome {
        bool inSetUp = true;
        bool completed = false;
        bool decoding = false;
        Ref<platform::Image> known;  // a kept picture, answered in the set-up
    };
    // Shared with the completion, which may run long after this call has returned.
    auto outcome = std::make_shared<Outcome>();
    // Weak references, so a slow download keeps neither the list nor its table alive.
    platform::WeakRef<KTGraphObjectTableDataSource> self(this);
    platform::WeakRef<platform::TableView> table(tableView);
    Ref<KTGraphObject> keptItem(item);
    const std::string address = *url;
    auto show = [table, keptItem](KTGraphObjectTableDataSource* source, platform::Image* picture) {
        Ref<platform::TableView> shown = table.lock();
        if (!shown) return;
        // The row is looked up afresh by object, because rows may have moved or gone since the
        // download began and the cell may now serve another object.
        if (auto path = source->indexPathForItem(keptItem.get()))
            if (auto* cell = dynamic_cast<KTGraphObjectTableCell*>(shown->cellForRow(*path))) cell->setPicture(picture);
    };
    Ref<KTURLConnection> connection = platform::make<KTURLConnection>([&](KTURLConnection& c) {
        return c.initWithURL(
            *url, [self, address, outcome, show](KTURLConnection* done, const std::optional<platform::Error>& error,
                                                 platform::URLResponse*, const std::optional<platform::Data>& data) {
                // Set before any early return, so that the code after the set-up does not list a
                // finished download as pending.
                outcome->completed = true;
                Ref<KTGraphObjectTableDataSource> source = self.lock();
                if (!source) return;
                if (error || !data) {
                    // After a failure the default picture simply stays. During the set-up this
                    // removes nothing, as the connection is not listed yet.
                    source->removePendingConnection(done);
                    return;
                }
                if (Ref<platform::Image> known = keptPicture(address, *data)) {
                    source->removePendingConnection(done);
                    // During the set-up the row's cell is still being filled, so the picture is
                    // handed back as this method's result instead of being put into the cell.
                    if (outcome->inSetUp)
                        outcome->known = known;
                    else
                        show(source.get(), known.get());
                    return;
                }
                outcome->decoding = true;
                // Holding the connection keeps its address from being reused, so the later search
                // of the pending list by pointer cannot hit a different download.
                Ref<KTURLConnection> download(done);
                auto bytes = std::make_shared<const platform::Data>(*data);
                platform::OutsidePicture::decodeAsync(
                    bytes, KTGraphObjectTableCell::pictureUse(), 1.0,
                    [self, address, bytes, download, show](platform::OutsidePicture::Result picture) {
                        Ref<KTGraphObjectTableDataSource> source = self.lock();
                        // Cancelled while it decoded: nothing is shown.
                        if (!source || !source->removePendingConnection(download.get())) return;
                        // Bytes that are no picture, or a decoder that could
                        // not run, leave the default one in place.
                        if (!picture) return;
                        keepPicture(address, bytes, picture.image.get());
                        show(source.get(), picture.image.get());
                    },
                    nullptr, address);
            });
    });
    // From here on a completion puts its picture into the cell itself.
    outcome->inSetUp = false;
    if (outcome->known) {
        // The caller's, even should the kept pictures let it go meanwhile.
        outcome->known->retain();
        outcome->known->autorelease();
        return outcome->known.get();
    }
    // A download that already ended is pending while its picture decodes.
    if (connection && (!outcome->completed || outcome->decoding)) _pendingURLConnections.push_back(connection);
    // Stands in until the download and its decoding are done.
    return _defaultPicture.get();
}

namespace {

// A decoded picture and the bytes it was decoded from.
struct KeptPicture {
    std::shared_ptr<const platform::Data> bytes;
    Ref<platform::Image> picture;
};

// The pictures of every list, by address. Never destroyed: a list may still
// show a picture while the program's exit runs.
KTMemoryCache<KeptPicture>& keptPictures() {
    static KTMemoryCache<KeptPicture>& pictures = []() -> KTMemoryCache<KeptPicture>& {
        auto* made = new KTMemoryCache<KeptPicture>();
        made->setTotalCostLimit(KTGraphObjectTableDataSource::kKeptPictureBytes);
        return *made;
    }();
    return pictures;
}

}  // namespace

Ref<platform::Image> KTGraphObjectTableDataSource::keptPicture(const std::string& url, const platform::Data& bytes) {
    // A copy of the entry, so the picture stays valid even if the cache drops it meanwhile.
    std::optional<KeptPicture> kept = keptPictures().objectForKey(url);
    // The address alone is not enough: if it now delivers other bytes, the kept picture is out of
    // date and the new bytes are decoded.
    if (!kept || *kept->bytes != bytes) return nullptr;
    return kept->picture;
}

void KTGraphObjectTableDataSource::keepPicture(const std::string& url, std::shared_ptr<const platform::Data> bytes,
                                               platform::Image* picture) {
    // Counts all that the entry holds. A pixel buffer of 25600 bytes from a 5000-byte download at
    // a 100-byte address costs 30700.
    const std::size_t cost = picture->pixels().size() + bytes->size() + url.size();
    // One picture an address: newer bytes there replace the older, and a
    // picture that could never fit pushes out none of the others.
    if (cost > keptPictureByteLimit()) return keptPictures().removeObjectForKey(url);
    keptPictures().setObject(KeptPicture{std::move(bytes), Ref<platform::Image>(picture)}, url, cost);
}

std::size_t KTGraphObjectTableDataSource::keptPictureCount() { return keptPictures().count(); }
std::size_t KTGraphObjectTableDataSource::keptPictureBytes() { return keptPictures().totalCost(); }
std::size_t KTGraphObjectTableDataSource::keptPictureByteLimit() { return keptPictures().totalCostLimit(); }
void KTGraphObjectTableDataSource::setKeptPictureByteLimit(std::size_t limit) {
    // The limit applies to the lists of the whole process, not to one data source.
    keptPictures().setTotalCostLimit(limit);
}
void KTGraphObjectTableDataSource::removeAllKeptPictures() { keptPictures().removeAllObjects(); }

bool KTGraphObjectTableDataSource::removePendingConnection(KTURLConnection* connection) {
    // The result doubles as the test for cancelling: false means the connection was no longer
    // listed, as after cancelPendingRequests(), and a decoded picture is then dropped.
    return std::erase_if(_pendingURLConnections, [&](const Ref<KTURLConnection>& c) { return c.get() == connection; }) >
           0;
}
