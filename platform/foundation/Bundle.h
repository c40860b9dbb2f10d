// A folder of read-only resources with an Info.plist at its top, as the
// program ships its content. Lookups answer the full path of a file in the
// bundle, or nothing when there is none; a name or folder that would lead
// outside the bundle (an absolute path, a ".." component) finds nothing.
//
//   auto path = platform::Bundle::mainBundle()->pathForResource("Config", "plist");
//   if (path) ... read *path ...
//   auto id = platform::Bundle::mainBundle()->objectForInfoDictionaryKey("KithAppID");
//
// A resource is looked for first in the folder itself and then in the
// localisation folders "<language>.lproj" of the preferred languages, of
// "Base" and of the bundle's development region (CFBundleDevelopmentRegion,
// "en" when unset), in that order.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

namespace platform {

// Why a folder is no bundle (Bundle::checkFolder).
inline constexpr const char* kBundleErrorDomain = "BundleErrorDomain";
enum class BundleError : std::int64_t {
    NoFolder = 1,        // nothing, or no folder, at the path
    NoInfo = 2,          // a folder without an Info.plist
    UnreadableInfo = 3,  // an Info.plist that is no dictionary property list
};

class Bundle : public Object {
public:
    // The program's own bundle. Its folder is, in order: the one given to
    // setMainBundlePath, the environment variable KNOT_BUNDLE, a folder
    // "bundle" beside the executable, the current directory. Safe from any
    // thread: the bundle comes held, so that a setMainBundlePath on another
    // thread never destroys it under its reader. What a reader keeps of it
    // (a reference into infoDictionary()) lasts only as long as its Ref:
    // readers off the main thread copy what they read.
    static Ref<Bundle> mainBundle();
    // An empty path goes back to the default. The next mainBundle() call
    // makes a new bundle for the new folder; the old one goes when its last
    // reader lets go.
    static void setMainBundlePath(const std::string& path);

    // An autoreleased bundle over an existing folder, or null.
    static Bundle* bundleWithPath(const std::string& path);
    // Whether `path` holds a bundle, as a program that is told where its
    // bundle is wants it: a folder with an Info.plist that reads as a
    // dictionary. Nothing when it does, else the error saying what is amiss.
    // (bundleWithPath itself takes any folder.)
    [[nodiscard]] static std::optional<Error> checkFolder(const std::string& path);
    bool initWithPath(const std::string& path);

    const std::string& bundlePath() const { return _bundlePath; }
    // Resources sit at the top of the bundle folder.
    const std::string& resourcePath() const { return _bundlePath; }

    // Info.plist (XML or binary), read once when the bundle is made; an
    // empty dictionary when the file is missing or unreadable.
    const Value& infoDictionary() const { return _info; }
    // The entry, or a null value.
    const Value& objectForInfoDictionaryKey(const std::string& key) const;
    // CFBundleIdentifier, when it is a non-empty string.
    std::optional<std::string> bundleIdentifier() const;
    // The program's name where it names folders and files (its home, its
    // settings): CFBundleExecutable, else CFBundleName, the first that is a
    // safe file name (Sandbox::isSafeFileName); else the running executable's
    // own file name.
    std::string applicationName() const;
    // The program's name for a person to read (a window's title):
    // CFBundleDisplayName, else CFBundleName, else applicationName().
    std::string displayName() const;

    // `type` is the extension without its point; an empty type takes `name`
    // as the whole file name ("a.png" with "" finds a.png). `subdirectory`
    // is relative to the resource folder. A name may itself hold folders
    // ("sounds/pop", "wav").
    std::optional<std::string> pathForResource(const std::string& name, const std::string& type) const;
    std::optional<std::string> pathForResource(const std::string& name, const std::string& type,
                                               const std::string& subdirectory) const;
    // Every entry in the folder (not its subfolders) whose extension is
    // `type` (any entry when `type` is empty), sorted by name. Localised
    // entries follow, where the folder itself has none of that name.
    std::vector<std::string> pathsForResourcesOfType(const std::string& type,
                                                     const std::string& subdirectory = {}) const;

    // The text for `key` in the string table `table` ("Localizable" when
    // empty): "<table>.strings", a dictionary property list found like any
    // resource, so the preferred language's folder wins. A key the table
    // lacks (or a missing table) gives `value`, or the key itself when
    // `value` is empty. Tables are read once per bundle.
    std::string localizedStringForKey(const std::string& key, const std::string& value = {},
                                      const std::string& table = {}) const;

    std::string description() const override;

private:
    std::vector<std::string> searchFolders(const std::string& subdirectory) const;

    std::string _bundlePath;
    Value _info = Value::Dictionary{};
    mutable std::mutex _tablesMutex;
    mutable std::map<std::string, Value> _tables;  // string tables by name, as read
};

}  // namespace platform
