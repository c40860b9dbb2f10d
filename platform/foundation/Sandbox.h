// The application's home directory and the standard folders inside it.
// Everything the program writes lives under one home, so a test or a second
// profile gets its own state by pointing the home somewhere else.
//
//   platform::Sandbox::setHome(dir);                 // --home DIR, or a test's TempDir
//   auto db = platform::Sandbox::documentsDirectory() + "/ZOLKCacheData.sqlite";
//
// The home is, in order: the folder given to setHome, the environment
// variable KNOT_HOME, $XDG_DATA_HOME/<name>, ~/.local/share/<name>, where the
// name is the main bundle's application name (Bundle::applicationName).
// Each folder is created (with its parents) when it is asked for; a folder
// that cannot be created is logged and its path is still returned, so the
// caller's own file operation reports the failure where it happens.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Error.h"

namespace platform {

class Sandbox {
public:
    // An empty path clears the override, so the environment decides again.
    // A relative path is made absolute against the current directory now.
    static void setHome(const std::string& path);

    // Makes the home folder (with its parents) now. A kPOSIXErrorDomain error
    // naming the folder when it cannot be made, is no folder or takes no
    // files: for a program that must not run on without a home.
    [[nodiscard]] static std::optional<Error> createHome();

    // Absolute paths without a trailing separator.
    static std::string home();
    static std::string documentsDirectory();    // <home>/Documents
    static std::string libraryDirectory();      // <home>/Library
    static std::string cachesDirectory();       // <home>/Library/Caches
    static std::string preferencesDirectory();  // <home>/Library/Preferences
    static std::string temporaryDirectory();    // <home>/tmp

    // Whether `name` can stand as a file name of its own inside a folder:
    // the characters of a reverse-DNS name only (letters, digits, '.', '-',
    // '_'), not starting with a dot, at most 200 of them. Names that come
    // from data files are checked with it before they name a file.
    static bool isSafeFileName(const std::string& name);

    Sandbox() = delete;
};

}  // namespace platform
