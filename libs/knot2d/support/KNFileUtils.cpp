/*
 * Turns a resource name into a full path, picking the variant made for the running device.
 * fullPathForFilename asks a cache, then maps the name through the lookup table and tries each
 * search path entry with each resolution key; the search mode decides whether a key stands for a
 * file name suffix or a folder. The order of keys depends on the device and has to be built before
 * a search, which init does. The mutex is held only around cache access, never during a disk
 * search. removeSuffix and standarizePath go the other way, from a device file name to the plain
 * one.
 */
#include "knot2d/support/KNFileUtils.h"

#include <filesystem>
#include <system_error>

#include "knot2d/KNConfiguration.h"
#include "knot2d/knMacros.h"
#include "platform/foundation/PropertyList.h"

namespace {

platform::SharedInstance<KNFileUtils> gSharedFileUtils;

bool isAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

// Stops at one character, so the root "/" survives while "img//" becomes "img".
std::string stripTrailingSlashes(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// Trailing slashes do not count as an empty component: "a/b/" gives "b". The root has no name to
// cut out and is returned whole.
std::string lastComponent(const std::string& path) {
    std::string p = stripTrailingSlashes(path);
    if (p == "/") return p;
    std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The folder part: "" for a bare name, "/" for a file at the root.
std::string deleteLastComponent(const std::string& path) {
    std::string p = stripTrailingSlashes(path);
    std::size_t slash = p.rfind('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

// Puts exactly one slash between the parts, whatever they bring along: "res/" and "/img/a.png"
// give "res/img/a.png". An empty side returns the other unchanged, and a second part made only of
// slashes adds nothing. The root is handled apart so that it does not yield "//a.png".
std::string joinFilePath(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    std::string left = a;
    while (left.size() > 1 && left.back() == '/') left.pop_back();
    std::size_t start = b.find_first_not_of('/');
    if (start == std::string::npos) return left;
    if (left == "/") return left + b.substr(start);
    return left + "/" + b.substr(start);
}

bool endsWith(const std::string& s, const std::string& tail) {
    // The size test comes first because the subtraction is unsigned and would wrap for a tail
    // longer than the string.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A file name as stem and extension. A compressed container's extension
// takes the inner one with it: "a.pvr.knz" is ("a", "pvr.knz"), so device
// suffixes go before ".pvr.knz" rather than between the two.
struct NameParts {
    std::string stem;
    std::string extension;  // without the leading point; empty when none
};

NameParts splitName(const std::string& file) {
    auto split = [](const std::string& name) -> NameParts {
        std::size_t dot = name.rfind('.');
        // A point at the very start belongs to the name, so ".profile" has no extension.
        if (dot == std::string::npos || dot == 0) return {name, {}};
        return {name.substr(0, dot), name.substr(dot + 1)};
    };
    NameParts parts = split(file);
    if (parts.extension == "knz" || parts.extension == "gz") {
        NameParts inner = split(parts.stem);
        // The pair is taken together only if the inner name has an extension of its own:
        // "a.tar.gz" gives ("a", "tar.gz"), while "a.gz" stays ("a", "gz").
        if (!inner.extension.empty()) return {inner.stem, inner.extension + "." + parts.extension};
    }
    return parts;
}

// Puts back together what splitName took apart, without adding a point when there was no
// extension.
std::string joinName(const std::string& stem, const std::string& extension) {
    return extension.empty() ? stem : stem + "." + extension;
}

bool fileExists(const std::string& path) {
    std::error_code ec;
    // The overload with an error code does not throw; a path that cannot be examined counts as
    // missing.
    return std::filesystem::exists(path, ec);
}

// `known` is needed because the default key also maps to kKNResolutionUnknown: the type alone
// could not tell it from a key that is not in this list.
knResolutionType resolutionTypeOfKey(const std::string& key, bool* known) {
    *known = true;
    if (key == kKNFileUtilsiPad) return kKNResolutioniPad;
    if (key == kKNFileUtilsiPadHD) return kKNResolutioniPadRetinaDisplay;
    if (key == kKNFileUtilsiPhone) return kKNResolutioniPhone;
    if (key == kKNFileUtilsiPhoneHD) return kKNResolutioniPhoneRetinaDisplay;
    if (key == kKNFileUtilsiPhone5HD) return kKNResolutioniPhone5RetinaDisplay;
    if (key == kKNFileUtilsiPhone5) return kKNResolutioniPhone5;
    if (key == kKNFileUtilsDefault) return kKNResolutionUnknown;
    *known = false;
    return kKNResolutionUnknown;
}

// "..", "." and doubled separators resolved without touching the disk.
std::string standardize(const std::string& path) {
    // An empty path stays empty, unlike "a/..", which cancels out to nothing and is returned as
    // "." below.
    if (path.empty()) return path;
    const bool absolute = isAbsolute(path);
    std::vector<std::string> parts;
    std::size_t pos = 0;
    // The bound includes the size itself: after a trailing slash one last empty part is read and
    // dropped.
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(pos, end - pos);
        if (part.empty() || part == ".") {
            // nothing
        } else if (part == "..") {
            // ".." removes the folder before it, so "a/./b//../c" gives "a/c". With nothing to
            // remove, a relative path keeps it, as in "../x", while an absolute one drops it,
            // since nothing lies above the root: "/../x" gives "/x".
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part);
        } else {
            parts.push_back(part);
        }
        pos = end + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += "/";
        out += parts[i];
    }
    if (out.empty()) return ".";
    return out;
}

}  // namespace

// KNCacheValue

bool KNCacheValue::initWithFullPath(const std::string& path, knResolutionType resolutionType) {
    // The type is stored with the path so that a cache hit can report both without searching
    // again.
    _fullpath = path;
    _resolutionType = resolutionType;
    return true;
}

// KNFileUtils

KNFileUtils* KNFileUtils::sharedFileUtils() { return gSharedFileUtils.get(&KNFileUtils::init); }

bool KNFileUtils::init() {
    _fileManager = platform::make<platform::FileManager>();
    _bundle = platform::Bundle::mainBundle();
    _enableiPhoneResourcesOniPad = false;
    _searchResolutionsOrder.clear();
    // The list needs at least one entry, because the search loops run once per entry and find
    // nothing in an empty list.
    _searchPath = {""};
    _filenameLookup.clear();
    _suffixesDict = {
        {kKNFileUtilsiPad, "-ipad"},   {kKNFileUtilsiPadHD, "-ipadhd"},   {kKNFileUtilsiPhone, ""},
        {kKNFileUtilsiPhoneHD, "-hd"}, {kKNFileUtilsiPhone5, "-iphone5"}, {kKNFileUtilsiPhone5HD, "-iphone5hd"},
        {kKNFileUtilsDefault, ""},
    };
    _directoriesDict = {
        {kKNFileUtilsiPad, "resources-ipad"},
        {kKNFileUtilsiPadHD, "resources-ipadhd"},
        {kKNFileUtilsiPhone, "resources-iphone"},
        {kKNFileUtilsiPhoneHD, "resources-iphonehd"},
        {kKNFileUtilsiPhone5, "resources-iphone5"},
        {kKNFileUtilsiPhone5HD, "resources-iphone5hd"},
        {kKNFileUtilsDefault, ""},
    };
    // Mode 0 looks for suffixed file names through _suffixesDict; any other value looks in device
    // folders through _directoriesDict.
    _searchMode = 0;
    // Comes after the iPad flag is set, because building the order reads it.
    buildSearchResolutionsOrder();
    return true;
}

// A cached answer is returned without a look at the search path, the tables or the resolution
// order, so a change to any of them reaches a name already found only once the caches are emptied.
void KNFileUtils::purgeCachedEntries() {
    std::lock_guard lock(_cacheMutex);
    _fullPathCache.clear();
    _fullPathNoResolutionsCache.clear();
    _removeSuffixCache.clear();
}

void KNFileUtils::buildSearchResolutionsOrder() {
    buildSearchResolutionsOrder(KNConfiguration::sharedConfiguration()->runningDevice());
}

// Lists the keys from the best match for the device to the most general, and a search takes the
// first that exists. The list holds keys, not suffixes or folder names, so those can change
// without a rebuild.
void KNFileUtils::buildSearchResolutionsOrder(std::int64_t device) {
    std::vector<std::string>& order = _searchResolutionsOrder;
    order.clear();
    switch (device) {
        // Falls through to add the plain iPad key as second choice. With iPhone resources enabled
        // the order is iPad HD, iPad, iPhone 5 HD, iPhone HD, default.
        case kKNDeviceiPadRetinaDisplay: order.push_back(kKNFileUtilsiPadHD); [[fallthrough]];
        case kKNDeviceiPad:
            order.push_back(kKNFileUtilsiPad);
            if (_enableiPhoneResourcesOniPad) {
                order.push_back(kKNFileUtilsiPhone5HD);
                order.push_back(kKNFileUtilsiPhoneHD);
            }
            break;
        case kKNDeviceiPhone5RetinaDisplay:
            order = {kKNFileUtilsiPhone5HD, kKNFileUtilsiPhoneHD, kKNFileUtilsiPhone5, kKNFileUtilsiPhone};
            break;
        case kKNDeviceiPhone5: order = {kKNFileUtilsiPhone5, kKNFileUtilsiPhone}; break;
        case kKNDeviceiPhoneRetinaDisplay: order = {kKNFileUtilsiPhoneHD, kKNFileUtilsiPhone}; break;
        case kKNDeviceiPhone: order = {kKNFileUtilsiPhone}; break;
        default: break;
    }
    // Comes last for each device, and is the only key for a device not listed above.
    order.push_back(kKNFileUtilsDefault);
}

std::optional<std::string> KNFileUtils::pathForResource(const std::string& name, const std::string& type,
                                                        const std::string& directory) const {
    // The bundle is asked only for relative folders; an absolute one is checked on disk directly.
    // Without a bundle a relative folder finds nothing.
    if (isAbsolute(directory)) {
        std::string path = joinFilePath(directory, name);
        if (!type.empty()) path += "." + type;
        if (fileExists(path)) return path;
        return std::nullopt;
    }
    if (!_bundle) return std::nullopt;
    return _bundle->pathForResource(name, type, directory);
}

std::optional<std::string> KNFileUtils::getPathForFilename(const std::string& path, const std::string& suffix) const {
    std::string newPath = path;
    if (!suffix.empty()) {
        // The suffix goes between stem and extension: "img/hero.png" with "-hd" becomes
        // "img/hero-hd.png", and "a.pvr.knz" becomes "a-hd.pvr.knz".
        NameParts parts = splitName(lastComponent(path));
        // A name that already carries the suffix is tried as it is.
        if (!endsWith(parts.stem, suffix))
            newPath = joinFilePath(deleteLastComponent(path), joinName(parts.stem + suffix, parts.extension));
    }
    // The suffix changes only the last component, so the folder can be taken from the original
    // path. The type is left empty because the name already carries its extension.
    if (!isAbsolute(path)) return pathForResource(lastComponent(newPath), "", deleteLastComponent(path));
    if (fileExists(newPath)) return newPath;
    return std::nullopt;
}

std::optional<std::string> KNFileUtils::getPathForFilename(const std::string& path,
                                                           const std::string& resourceDirectory,
                                                           const std::string& searchPathEntry) const {
    const std::string file = lastComponent(path);
    const std::string folder = deleteLastComponent(path);
    if (isAbsolute(path)) {
        // The device folder sits beside the file.
        std::string candidate = joinFilePath(joinFilePath(folder, resourceDirectory), file);
        if (fileExists(candidate)) return candidate;
        return std::nullopt;
    }
    // The device folder comes after the file's own folder: entry "data", path "img/hero.png" and
    // "resources-ipad" give the directory "data/img/resources-ipad".
    const std::string directory = joinFilePath(joinFilePath(searchPathEntry, folder), resourceDirectory);
    return pathForResource(file, "", directory);
}

// Searches the table backwards, from a suffix or folder name to the type of its key. Several keys
// may share one value; the first match in the table's order then decides, and entries with
// unrecognised keys are passed over.
knResolutionType KNFileUtils::resolutionTypeForKey(const std::string& value, const Table& table) const {
    for (const auto& [key, entry] : table) {
        if (entry != value) continue;
        bool known = false;
        knResolutionType type = resolutionTypeOfKey(key, &known);
        if (known) return type;
    }
    return kKNResolutionUnknown;
}

// Names without an entry in the lookup table stand for themselves.
std::string KNFileUtils::lookedUpName(const std::string& name) const {
    auto found = _filenameLookup.find(name);
    return found == _filenameLookup.end() ? name : found->second;
}

std::string KNFileUtils::suffixForKey(const std::string& key) const {
    auto found = _suffixesDict.find(key);
    return found == _suffixesDict.end() ? std::string() : found->second;
}

std::optional<std::string> KNFileUtils::fullPathForFilenameIgnoringResolutions(const std::string& filename) {
    // An absolute path is returned as it is, without a check that the file exists.
    if (isAbsolute(filename)) return filename;
    {
        std::lock_guard lock(_cacheMutex);
        auto hit = _fullPathNoResolutionsCache.find(filename);
        if (hit != _fullPathNoResolutionsCache.end()) return hit->second;
    }
    const std::string name = lookedUpName(filename);
    std::optional<std::string> found;
    for (const std::string& entry : _searchPath) {
        const std::string candidate = joinFilePath(entry, name);
        // For each entry the joined path is tried with the file manager before the bundle is
        // asked, and the first entry that yields a file ends the search.
        if (_fileManager && _fileManager->fileExistsAtPath(candidate)) {
            found = candidate;
        } else {
            found = pathForResource(lastComponent(candidate), "", deleteLastComponent(candidate));
        }
        if (found) break;
    }
    if (found) {
        std::lock_guard lock(_cacheMutex);
        // Stored under the name the caller used, not the mapped one, because the lookup above
        // searches by that. Failures are not stored, so a file that appears later can still be
        // found.
        _fullPathNoResolutionsCache[filename] = *found;
    }
    return found;
}

std::string KNFileUtils::fullPathFromRelativePathIgnoringResolutions(const std::string& relPath) {
    // A name that cannot be found comes back unchanged, so the caller always gets a string but
    // cannot tell from it whether the file exists.
    return fullPathForFilenameIgnoringResolutions(relPath).value_or(relPath);
}

std::optional<std::string> KNFileUtils::fullPathForFilename(const std::string& filename) {
    return fullPathForFilename(filename, nullptr);
}

std::optional<std::string> KNFileUtils::fullPathForFilename(const std::string& filename,
                                                            knResolutionType* resolutionType) {
    if (isAbsolute(filename)) {
        // The path is taken as given, with no variant search, so there is no resolution to report.
        if (resolutionType) *resolutionType = kKNResolutionUnknown;
        return filename;
    }
    {
        std::lock_guard lock(_cacheMutex);
        auto hit = _fullPathCache.find(filename);
        if (hit != _fullPathCache.end()) {
            if (resolutionType) *resolutionType = hit->second->resolutionType();
            return hit->second->fullpath();
        }
    }

    const std::string name = lookedUpName(filename);
    // The search path is the outer loop, so any variant in an earlier entry wins over a better one
    // in a later entry: with "-hd" preferred, a plain "hero.png" in the first folder beats
    // "hero-hd.png" in the second.
    for (const std::string& entry : _searchPath) {
        for (const std::string& key : _searchResolutionsOrder) {
            std::optional<std::string> candidate;
            knResolutionType type = kKNResolutionUnknown;
            if (_searchMode == 0) {
                const std::string suffix = suffixForKey(key);
                candidate = getPathForFilename(joinFilePath(entry, name), suffix);
                // The type is found from the suffix and not from the key, so keys with the same
                // suffix report the same type.
                type = resolutionTypeForKey(suffix, _suffixesDict);
            } else {
                auto dir = _directoriesDict.find(key);
                const std::string directory = dir == _directoriesDict.end() ? std::string() : dir->second;
                candidate = getPathForFilename(name, directory, entry);
                type = resolutionTypeForKey(directory, _directoriesDict);
            }
            // Written on each try, before the result is known: after a failed search it holds the
            // type of the last key tried.
            if (resolutionType) *resolutionType = type;
            if (candidate) {
                auto value =
                    platform::make<KNCacheValue>([&](KNCacheValue& v) { return v.initWithFullPath(*candidate, type); });
                std::lock_guard lock(_cacheMutex);
                _fullPathCache[filename] = std::move(value);
                return candidate;
            }
        }
    }
    return std::nullopt;
}

std::string KNFileUtils::fullPathFromRelativePath(const char* relPath, knResolutionType* resolutionType) {
    // Has to come before the conversion, since building a std::string from a null pointer is
    // undefined.
    KNAssert(relPath != nullptr, "KNFileUtils: Invalid path");
    return fullPathFromRelativePath(std::string(relPath), resolutionType);
}

std::string KNFileUtils::fullPathFromRelativePath(const std::string& relPath, knResolutionType* resolutionType) {
    return fullPathForFilename(relPath, resolutionType).value_or(relPath);
}

// A file that is missing, unreadable, not a dictionary or not of version 1 leaves the current
// table alone. The version may be stored as integer 1 or real 1.0. Entries whose target is not a
// string are skipped, and the rest are handed over as one new table.
void KNFileUtils::loadFilenameLookupDictionaryFromFile(const std::string& filename) {
    std::optional<std::string> path = fullPathForFilenameIgnoringResolutions(filename);
    if (!path) return;
    std::optional<platform::Value> plist = platform::propertyListFromFile(*path);
    if (!plist || !plist->isDictionary()) return;
    const platform::Value& version = (*plist)["metadata"]["version"];
    const bool versionOne =
        (version.isInteger() && version.integerValue() == 1) || (version.isReal() && version.realValue() == 1.0);
    if (!versionOne) return;
    std::map<std::string, std::string> lookup;
    for (const auto& [from, to] : (*plist)["filenames"].dictionaryValue())
        if (to.isString()) lookup[from] = to.string();
    setFilenameLookup(lookup);
}

std::string KNFileUtils::standarizePath(const std::string& path) {
    // Resolving the dots first gives removeSuffixFromFile a real last component to look at:
    // "img/../hero-hd.png" becomes "hero-hd.png" and then, with "-hd" in the order, "hero.png". In
    // folder mode names carry no suffix, so that step is left out.
    std::string standardized = standardize(path);
    if (_searchMode == 0) standardized = removeSuffixFromFile(standardized);
    return standardized;
}

void KNFileUtils::setEnableiPhoneResourcesOniPad(bool enable) {
    if (_enableiPhoneResourcesOniPad == enable) return;
    // The flag has to change before the rebuild, which reads it. The rebuild also asks for the
    // running device, replacing an order made for another one.
    _enableiPhoneResourcesOniPad = enable;
    buildSearchResolutionsOrder();
}

// Suffixes are looked up by key at each search that misses the cache, so the resolution order need
// not be rebuilt.
void KNFileUtils::setiPadRetinaDisplaySuffix(const std::string& suffix) { _suffixesDict[kKNFileUtilsiPadHD] = suffix; }
void KNFileUtils::setiPadSuffix(const std::string& suffix) { _suffixesDict[kKNFileUtilsiPad] = suffix; }
void KNFileUtils::setiPhoneRetinaDisplaySuffix(const std::string& suffix) {
    _suffixesDict[kKNFileUtilsiPhoneHD] = suffix;
}

std::optional<std::string> KNFileUtils::removeSuffix(const std::string& suffix, const std::string& path) const {
    if (suffix.empty()) return path;
    // Only the suffix right before the extension marks a device variant;
    // the same letters elsewhere in the name are part of the name.
    NameParts parts = splitName(lastComponent(path));
    // The stem must be longer than the suffix, so a file named just "-hd.png" is not cut down to
    // an empty name. No match gives nullopt, which lets the caller go on to the next suffix.
    if (parts.stem.size() <= suffix.size() || !endsWith(parts.stem, suffix)) return std::nullopt;
    const std::string stem = parts.stem.substr(0, parts.stem.size() - suffix.size());
    // For "img/hero-hd.png" and "-hd" the stem "hero" is rejoined with folder and extension to
    // "img/hero.png".
    return joinFilePath(deleteLastComponent(path), joinName(stem, parts.extension));
}

std::string KNFileUtils::removeSuffixFromFile(const std::string& path) {
    {
        std::lock_guard lock(_cacheMutex);
        auto hit = _removeSuffixCache.find(path);
        if (hit != _removeSuffixCache.end()) return hit->second;
    }
    std::string result = path;
    for (const std::string& key : _searchResolutionsOrder) {
        // The first suffix that fits, in the device's order, ends the loop, so at most one is
        // taken off. An empty suffix fits any path and returns it unchanged, which also stops the
        // loop.
        if (std::optional<std::string> removed = removeSuffix(suffixForKey(key), path)) {
            result = *removed;
            break;
        }
    }
    std::lock_guard lock(_cacheMutex);
    // Paths without a suffix are stored as well, mapped to themselves, so they are not examined
    // again.
    _removeSuffixCache[path] = result;
    return result;
}

// If the plain file is in the bundle, the suffixed one is looked for beside it by absolute path.
// If it is not, the bundle is asked for the suffixed name itself, so a variant is found even when
// the plain file does not exist.
bool KNFileUtils::fileExistsAtPath(const std::string& relPath, const std::string& suffix) const {
    std::optional<std::string> fullpath;
    if (!isAbsolute(relPath)) fullpath = pathForResource(lastComponent(relPath), "", deleteLastComponent(relPath));
    return getPathForFilename(fullpath ? *fullpath : relPath, suffix).has_value();
}

bool KNFileUtils::iPhoneRetinaDisplayFileExistsAtPath(const std::string& filename) const {
    auto found = _suffixesDict.find(kKNFileUtilsiPhoneHD);
    // A missing table entry counts as an empty suffix, which makes this a test for the plain file.
    return fileExistsAtPath(filename, found == _suffixesDict.end() ? std::string() : found->second);
}

bool KNFileUtils::iPadFileExistsAtPath(const std::string& filename) const {
    auto found = _suffixesDict.find(kKNFileUtilsiPad);
    return fileExistsAtPath(filename, found == _suffixesDict.end() ? std::string() : found->second);
}

bool KNFileUtils::iPadRetinaDisplayFileExistsAtPath(const std::string& filename) const {
    auto found = _suffixesDict.find(kKNFileUtilsiPadHD);
    return fileExistsAtPath(filename, found == _suffixesDict.end() ? std::string() : found->second);
}
