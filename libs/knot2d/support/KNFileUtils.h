// KNFileUtils: turns the resource names the game and the engine use
// ("ball.png", "anim.plist") into full paths of files that exist, picking the
// variant that suits the running device, and tells which variant it found.
//
//   knResolutionType type;
//   auto path = KNFileUtils::sharedFileUtils()->fullPathForFilename("ball.png", &type);
//   // on a retina tablet: ball-ipadhd.png (6), else ball-ipad.png (5), else ball.png (0)
//
// Variants are told apart by a suffix before the extension (suffix mode, the
// default: "ball-hd.png", "sheet-hd.pvr.knz") or by a folder per device
// (directory mode: "resources-iphonehd/ball.png"). The device keys to try come
// from the running device, best first, always ending with "default":
//
//   retina iPad          ipadhd, ipad, [iphone5hd, iphonehd,] default
//   iPad                 ipad, [iphone5hd, iphonehd,] default
//   retina 4-inch phone  iphone5hd, iphonehd, iphone5, iphone, default
//   4-inch phone         iphone5, iphone, default
//   retina phone         iphonehd, iphone, default
//   phone                iphone, default
//
// (the bracketed keys only with enableiPhoneResourcesOniPad). Relative names
// are looked for in the application bundle; absolute paths are taken as they
// are. Every answer is cached until purgeCachedEntries.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Object.h"

// The device variant a resource was found for.
using knResolutionType = std::int32_t;
enum : knResolutionType {
    kKNResolutionUnknown = 0,
    kKNResolutioniPhone = 1,
    kKNResolutioniPhoneRetinaDisplay = 2,
    kKNResolutioniPhone5 = 3,
    kKNResolutioniPhone5RetinaDisplay = 4,
    kKNResolutioniPad = 5,
    kKNResolutioniPadRetinaDisplay = 6,
};

// Device keys of the suffix and directory tables and the search order.
inline constexpr const char* kKNFileUtilsiPad = "ipad";
inline constexpr const char* kKNFileUtilsiPadHD = "ipadhd";
inline constexpr const char* kKNFileUtilsiPhone = "iphone";
inline constexpr const char* kKNFileUtilsiPhoneHD = "iphonehd";
inline constexpr const char* kKNFileUtilsiPhone5 = "iphone5";
inline constexpr const char* kKNFileUtilsiPhone5HD = "iphone5hd";
inline constexpr const char* kKNFileUtilsDefault = "default";

// One cached answer of a lookup with resolutions.
class KNCacheValue : public platform::Object {
public:
    bool initWithFullPath(const std::string& path, knResolutionType resolutionType);
    const std::string& fullpath() const { return _fullpath; }
    void setFullpath(const std::string& path) { _fullpath = path; }
    knResolutionType resolutionType() const { return _resolutionType; }
    void setResolutionType(knResolutionType type) { _resolutionType = type; }

private:
    std::string _fullpath;
    knResolutionType _resolutionType = kKNResolutionUnknown;
};

class KNFileUtils : public platform::Object {
public:
    // Device key -> suffix or folder. Enumerated in key order, which decides
    // the resolution type of a value two keys share: "default" comes first,
    // so a plain file (empty suffix) reports no device variant.
    using Table = std::map<std::string, std::string>;

    // The one instance, created on first use; never released.
    static KNFileUtils* sharedFileUtils();

    KNFileUtils() = default;
    // The main bundle, search path [""], empty lookup, the initial tables,
    // suffix mode, and the search order of the running device.
    bool init();

    void purgeCachedEntries();
    void buildSearchResolutionsOrder();
    // The search order of the device class `runningDevice` (kKNDevice...),
    // for a lookup made for another class than the running one.
    void buildSearchResolutionsOrder(std::int64_t runningDevice);

    // A relative directory is looked up in the bundle (and its localisation
    // folders); an absolute one on disk. `type` is the extension without its
    // point, or empty when `name` is the whole file name.
    std::optional<std::string> pathForResource(const std::string& name, const std::string& type,
                                               const std::string& directory) const;
    // `path` with the suffix before its extension (".pvr.knz" and ".pvr.gz"
    // count as one extension), when that file exists.
    std::optional<std::string> getPathForFilename(const std::string& path, const std::string& suffix) const;
    // The file part of `path` in searchPathEntry / path's folder / directory.
    std::optional<std::string> getPathForFilename(const std::string& path, const std::string& resourceDirectory,
                                                  const std::string& searchPathEntry) const;
    // The type of the first key (in table order) whose value is `value`.
    knResolutionType resolutionTypeForKey(const std::string& value, const Table& table) const;

    std::optional<std::string> fullPathForFilenameIgnoringResolutions(const std::string& filename);
    // The found path, or the name itself.
    std::string fullPathFromRelativePathIgnoringResolutions(const std::string& relPath);
    std::optional<std::string> fullPathForFilename(const std::string& filename);
    // `resolutionType` may be null.
    std::optional<std::string> fullPathForFilename(const std::string& filename, knResolutionType* resolutionType);
    // The found path, or the name itself. Asserts "KNFileUtils: Invalid path"
    // for a null name.
    std::string fullPathFromRelativePath(const char* relPath, knResolutionType* resolutionType);
    std::string fullPathFromRelativePath(const std::string& relPath, knResolutionType* resolutionType = nullptr);

    // Takes the "filenames" dictionary of a version-1 lookup file as the
    // filename lookup; a missing file or any other version changes nothing.
    void loadFilenameLookupDictionaryFromFile(const std::string& filename);

    // "..", "." and doubled separators resolved; in suffix mode the device
    // suffix is then removed (removeSuffixFromFile).
    std::string standarizePath(const std::string& path);

    void setEnableiPhoneResourcesOniPad(bool enable);
    bool isEnablediPhoneResourcesOniPad() const { return _enableiPhoneResourcesOniPad; }
    void setEnableFallbackSuffixes(bool enable) { setEnableiPhoneResourcesOniPad(enable); }

    void setiPadRetinaDisplaySuffix(const std::string& suffix);
    void setiPadSuffix(const std::string& suffix);
    void setiPhoneRetinaDisplaySuffix(const std::string& suffix);
    // Older name, on the shared instance.
    static void setRetinaDisplaySuffix(const std::string& suffix) {
        sharedFileUtils()->setiPhoneRetinaDisplaySuffix(suffix);
    }
    // The older class-side names of lookups that are now asked of the shared
    // instance. They carry the names of instance operations, which C++ cannot
    // repeat as static members, so they live here:
    //   KNFileUtils::Deprecated::iPadFileExistsAtPath("ball.png")
    struct Deprecated {
        static std::string fullPathFromRelativePath(const std::string& relPath);
        // `resolutionType` is written with the variant found; it may be null.
        static std::string fullPathFromRelativePath(const std::string& relPath, knResolutionType* resolutionType);
        static std::string removeSuffixFromFile(const std::string& path);
        static bool iPhoneRetinaDisplayFileExistsAtPath(const std::string& filename);
        static bool iPadFileExistsAtPath(const std::string& filename);
        static bool iPadRetinaDisplayFileExistsAtPath(const std::string& filename);
    };

    // `path` without the suffix that stands right before its extension; the
    // path unchanged for an empty suffix; nothing when the suffix is not there.
    std::optional<std::string> removeSuffix(const std::string& suffix, const std::string& path) const;
    // The path without the first suffix of the search order it carries.
    std::string removeSuffixFromFile(const std::string& path);

    bool fileExistsAtPath(const std::string& relPath, const std::string& suffix) const;
    bool iPhoneRetinaDisplayFileExistsAtPath(const std::string& filename) const;
    bool iPadFileExistsAtPath(const std::string& filename) const;
    bool iPadRetinaDisplayFileExistsAtPath(const std::string& filename) const;

    // Answers whether a file exists for the lookups without resolutions; a
    // private one of its own unless another is given. Without one, nothing
    // exists for those lookups.
    platform::FileManager* fileManager() const { return _fileManager.get(); }
    void setFileManager(platform::FileManager* manager) { _fileManager = manager; }
    platform::Bundle* bundle() const { return _bundle.get(); }
    void setBundle(platform::Bundle* bundle) { _bundle = bundle; }
    const std::vector<std::string>& searchResolutionsOrder() const { return _searchResolutionsOrder; }
    void setSearchResolutionsOrder(const std::vector<std::string>& order) { _searchResolutionsOrder = order; }
    // The live table: a caller may change its entries in place.
    Table& suffixesDict() { return _suffixesDict; }
    void setSuffixesDict(const Table& table) { _suffixesDict = table; }
    Table& directoriesDict() { return _directoriesDict; }
    void setDirectoriesDict(const Table& table) { _directoriesDict = table; }
    std::int32_t searchMode() const { return _searchMode; }
    void setSearchMode(std::int32_t mode) { _searchMode = mode; }
    const std::vector<std::string>& searchPath() const { return _searchPath; }
    void setSearchPath(const std::vector<std::string>& path) { _searchPath = path; }
    const std::map<std::string, std::string>& filenameLookup() const { return _filenameLookup; }
    void setFilenameLookup(const std::map<std::string, std::string>& lookup) { _filenameLookup = lookup; }

private:
    std::string lookedUpName(const std::string& name) const;
    std::string suffixForKey(const std::string& key) const;

    platform::Ref<platform::FileManager> _fileManager;
    platform::Ref<platform::Bundle> _bundle;
    // The caches are also read from the texture cache's loading queue.
    mutable std::mutex _cacheMutex;
    std::map<std::string, platform::Ref<KNCacheValue>> _fullPathCache;
    std::map<std::string, std::string> _fullPathNoResolutionsCache;
    std::map<std::string, std::string> _removeSuffixCache;
    Table _directoriesDict;
    Table _suffixesDict;
    std::map<std::string, std::string> _filenameLookup;
    std::vector<std::string> _searchResolutionsOrder;
    std::vector<std::string> _searchPath;
    std::int32_t _searchMode = 0;
    bool _enableiPhoneResourcesOniPad = false;
};
