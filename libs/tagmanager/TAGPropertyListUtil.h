// Small property-list files in the documents folder, for the tag manager's
// own caches (click referrers, pixel tags).
//
//   TAGPropertyListUtil::writePropertyList("referrers.plist", value);
//   auto back = TAGPropertyListUtil::readPropertyList("referrers.plist");
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Value.h"

class TAGPropertyListUtil {
public:
    // Nothing when there is no file (debug log) or it does not parse (info log).
    static std::optional<platform::Value> readPropertyList(const std::string& fileName);
    // Binary form, written atomically; false (logged) when the value cannot
    // be serialised or the file cannot be written.
    static bool writePropertyList(const std::string& fileName, const platform::Value& value);
    // The same in the background.
    static void writePropertyListAsync(const std::string& fileName, platform::Value value);
    // Whether the file was deleted; a missing file is not logged.
    static bool removePropertyList(const std::string& fileName);
    static std::string plistFilePath(const std::string& fileName);

    TAGPropertyListUtil() = delete;
};
