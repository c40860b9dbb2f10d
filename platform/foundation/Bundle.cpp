/*
 * Finds files in a resource folder and reads its Info.plist and string tables. A bundle gets its
 * path and its dictionary while it is made; each lookup first passes its names through
 * staysInside, then walks the folder list that searchFolders builds anew. String tables are filled
 * in later, on first use, under _tablesMutex. The shared main bundle and its path override are
 * guarded by gMainMutex, and changing the override drops the shared bundle so that the next
 * mainBundle call makes another.
 */
#include "platform/foundation/Bundle.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "platform/foundation/Locale.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Sandbox.h"

namespace fs = std::filesystem;

namespace platform {

namespace {

std::mutex gMainMutex;
SharedInstance<Bundle> gMain;  // guarded by gMainMutex
// Never destroyed: threads look up resources until the process has ended.
std::string& gMainPathOverride = *new std::string;  // guarded by gMainMutex

// Works on the text of the path alone, so symbolic links are not resolved: "/a/b/../c/" becomes
// "/a/c". The lone "/" of the root is kept.
std::string absoluteNormal(const std::string& path) {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) abs = path;
    std::string s = abs.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// A path that stays inside the folder it is joined to: relative, and no
// component climbs out. Resource names come from data files, so they are
// treated as outside input.
bool staysInside(const std::string& relative) {
    // The system's file calls end a path at a NUL, so the path opened would differ from the one
    // checked here.
    if (relative.find('\0') != std::string::npos) return false;
    fs::path p(relative);
    if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
    // Every ".." is refused, even in "a/../b", which would stay inside.
    for (const auto& part : p)
        if (part == "..") return false;
    return true;
}

bool entryExists(const fs::path& p) {
    std::error_code ec;
    // With an error code given, exists does not throw; an entry that cannot be examined counts as
    // missing.
    return fs::exists(p, ec);
}

fs::path executablePath() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
}

std::string executableFolder() { return executablePath().parent_path().string(); }

// The entry when it is a non-empty string.
std::optional<std::string> stringEntry(const Value& info, const char* key) {
    const Value& v = info[key];
    if (!v.isString() || v.string().empty()) return std::nullopt;
    return v.string();
}

std::string defaultMainBundlePath() {
    // An empty variable counts as unset. The folder it names is not checked here; mainBundle logs
    // when it does not exist.
    if (const char* env = std::getenv("KNOT_BUNDLE"); env && *env) return env;
    std::string folder = executableFolder();
    if (!folder.empty()) {
        std::error_code ec;
        fs::path candidate = fs::path(folder) / "bundle";
        if (fs::is_directory(candidate, ec)) return candidate.string();
    }
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return ec ? std::string(".") : cwd.string();
}

std::string withoutLeadingDot(const std::string& type) {
    return (!type.empty() && type.front() == '.') ? type.substr(1) : type;
}

}  // namespace

Ref<Bundle> Bundle::mainBundle() {
    // Retained under the lock, before a setMainBundlePath can let it go.
    std::lock_guard lock(gMainMutex);
    return gMain.get([](Bundle& bundle) {
        std::string path = gMainPathOverride.empty() ? defaultMainBundlePath() : gMainPathOverride;
        if (!bundle.initWithPath(path)) {
            // The program still needs a bundle to ask; every lookup in it then finds nothing.
            log("Bundle: main bundle folder %s does not exist", path.c_str());
            // initWithPath failed before it set the path. Setting it here lets bundlePath name the
            // folder that was wanted, while _info stays the empty dictionary.
            bundle._bundlePath = absoluteNormal(path);
        }
        return true;
    });
}

void Bundle::setMainBundlePath(const std::string& path) {
    // Declared before the lock, so it is destroyed after the mutex is released: a bundle that dies
    // here does so outside the lock.
    Ref<Bundle> old;  // let go after the lock
    std::lock_guard lock(gMainMutex);
    gMainPathOverride = path;
    // Takes hold of the bundle before purge lets go of it; in the other order purge could drop the
    // last reference under the lock.
    old = gMain.peek();
    gMain.purge();
}

Bundle* Bundle::bundleWithPath(const std::string& path) {
    return makeAutoreleased<Bundle>([&](Bundle& b) { return b.initWithPath(path); });
}

// Stricter than initWithPath, which accepts a folder whose Info.plist is missing or unreadable.
// The checks run from the folder inwards, so the error names the first thing amiss.
std::optional<Error> Bundle::checkFolder(const std::string& path) {
    auto fail = [&](BundleError code, const std::string& why) {
        return Error(kBundleErrorDomain, static_cast<std::int64_t>(code), why);
    };
    std::error_code ec;
    if (path.empty() || !fs::is_directory(path, ec)) return fail(BundleError::NoFolder, "no such folder: " + path);
    const fs::path infoPath = fs::path(path) / "Info.plist";
    if (!entryExists(infoPath)) return fail(BundleError::NoInfo, path + " holds no bundle: it has no Info.plist");
    auto info = propertyListFromFile(infoPath.string());
    if (!info || !info->isDictionary())
        return fail(BundleError::UnreadableInfo,
                    path + " holds no bundle: its Info.plist is not a dictionary property list");
    return std::nullopt;
}

bool Bundle::initWithPath(const std::string& path) {
    if (path.empty()) return false;
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return false;
    // Made absolute once, so a later change of the current directory does not move the bundle.
    _bundlePath = absoluteNormal(path);
    fs::path infoPath = fs::path(_bundlePath) / "Info.plist";
    if (entryExists(infoPath)) {
        auto info = propertyListFromFile(infoPath.string());
        if (info && info->isDictionary())
            _info = std::move(*info);
        else
            log("Bundle: %s is not a dictionary property list; using an empty one", infoPath.c_str());
    }
    return true;
}

const Value& Bundle::objectForInfoDictionaryKey(const std::string& key) const { return _info[key]; }

std::optional<std::string> Bundle::bundleIdentifier() const { return stringEntry(_info, "CFBundleIdentifier"); }

std::string Bundle::applicationName() const {
    // A name that fails the file name check is passed over for the next key, not repaired.
    for (const char* key : {"CFBundleExecutable", "CFBundleName"}) {
        if (auto name = stringEntry(_info, key); name && Sandbox::isSafeFileName(*name)) return *name;
    }
    std::string exe = executablePath().filename().string();
    return exe.empty() ? std::string("application") : exe;
}

std::string Bundle::displayName() const {
    for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
        if (auto name = stringEntry(_info, key)) return *name;
    }
    return applicationName();
}

// The order of the result is the order of preference: pathForResource takes the first hit, and
// pathsForResourcesOfType keeps the first entry of each name. Callers check `subdirectory` with
// staysInside beforehand.
std::vector<std::string> Bundle::searchFolders(const std::string& subdirectory) const {
    std::vector<std::string> folders;
    fs::path root(_bundlePath);
    // Added without a look at the disk; a folder that does not exist simply yields no matches.
    folders.push_back((root / subdirectory).lexically_normal().string());

    std::vector<std::string> languages;
    auto add = [&](const std::string& lang) {
        // A language becomes part of a path, so it is checked like a resource name. A repeated one
        // keeps its earlier, more preferred place.
        if (!lang.empty() && staysInside(lang) &&
            std::find(languages.begin(), languages.end(), lang) == languages.end())
            languages.push_back(lang);
    };
    for (const auto& lang : Locale::preferredLanguages()) {
        add(lang);
        // Preferences "en-GB", "fr" give en-GB, en, fr, Base, then the region. Without a hyphen
        // substr returns the whole tag, which add drops as a repeat.
        add(lang.substr(0, lang.find('-')));  // "en-GB" also takes "en"
    }
    add("Base");
    const Value& region = _info["CFBundleDevelopmentRegion"];
    add(region.isString() && !region.string().empty() ? region.string() : std::string("en"));

    for (const auto& lang : languages) {
        fs::path folder = root / (lang + ".lproj") / subdirectory;
        std::error_code ec;
        if (fs::is_directory(folder, ec)) folders.push_back(folder.lexically_normal().string());
    }
    return folders;
}

std::optional<std::string> Bundle::pathForResource(const std::string& name, const std::string& type) const {
    return pathForResource(name, type, {});
}

std::optional<std::string> Bundle::pathForResource(const std::string& name, const std::string& type,
                                                   const std::string& subdirectory) const {
    if (name.empty() || _bundlePath.empty()) return std::nullopt;
    std::string ext = withoutLeadingDot(type);
    std::string file = ext.empty() ? name : name + "." + ext;
    // The extension may hold no slash: name "a" with type "b/c" would otherwise name the file "c"
    // in a folder "a.b".
    if (!staysInside(file) || !staysInside(subdirectory) || ext.find('/') != std::string::npos) return std::nullopt;
    for (const auto& folder : searchFolders(subdirectory)) {
        fs::path candidate = (fs::path(folder) / file).lexically_normal();
        // Any kind of entry counts, so a folder can be found as a resource too.
        if (entryExists(candidate)) return candidate.string();
    }
    return std::nullopt;
}

std::vector<std::string> Bundle::pathsForResourcesOfType(const std::string& type,
                                                         const std::string& subdirectory) const {
    std::vector<std::string> result;
    if (_bundlePath.empty() || !staysInside(subdirectory)) return result;
    std::string suffix = withoutLeadingDot(type);
    if (!suffix.empty()) suffix = "." + suffix;
    // Names already taken from an earlier folder, which hide the same name in later ones.
    std::set<std::string> seen;
    for (const auto& folder : searchFolders(subdirectory)) {
        std::vector<std::pair<std::string, std::string>> found;  // name, path
        std::error_code ec;
        // A folder that cannot be opened or read further ends its loop through `ec`; what was
        // found up to then is kept.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (suffix.empty()) {
                // The localisation folders are not resources of the folder that holds them.
                if (name.ends_with(".lproj")) continue;
            } else if (name.size() <= suffix.size() || !name.ends_with(suffix)) {
                continue;
            }
            found.emplace_back(name, it->path().string());
        }
        // Directory order is unspecified, so each folder's entries are sorted by name. Sorting per
        // folder keeps the folder's own entries ahead of the localised ones.
        std::sort(found.begin(), found.end());
        for (auto& [name, path] : found)
            if (seen.insert(name).second) result.push_back(path);
    }
    return result;
}

std::string Bundle::localizedStringForKey(const std::string& key, const std::string& value,
                                          const std::string& table) const {
    const std::string name = table.empty() ? "Localizable" : table;
    const std::string fallback = value.empty() ? key : value;
    // Held while the file is read as well, so that threads asking for the same table at once read
    // it a single time. pathForResource does not take this mutex.
    std::lock_guard<std::mutex> lock(_tablesMutex);
    auto found = _tables.find(name);
    if (found == _tables.end()) {
        // A missing or unreadable table is stored as this empty dictionary, so its file is not
        // looked for again and each key gets the fallback.
        Value strings = Value::Dictionary{};
        if (auto path = pathForResource(name, "strings")) {
            std::optional<Value> read = propertyListFromFile(*path);
            if (read && read->isDictionary())
                strings = std::move(*read);
            else
                log("Bundle: the string table %s is no dictionary property list", path->c_str());
        }
        found = _tables.emplace(name, std::move(strings)).first;
    }
    const Value& entry = found->second[key];
    // An entry that is not a string counts as lacking. The text is copied into the result before
    // the lock is released.
    return entry.isString() ? entry.string() : fallback;
}

std::string Bundle::description() const {
    return format("<Bundle %p> %s", static_cast<const void*>(this), _bundlePath.c_str());
}

}  // namespace platform
