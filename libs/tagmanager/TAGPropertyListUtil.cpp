/*
 * Reads, writes and deletes property-list files by name, with plistFilePath placing each name in
 * the documents directory. Failures are logged here and come back as an empty result or false, so
 * a caller learns that something failed but finds the reason only in the log. The asynchronous
 * write runs the synchronous one through TAGAsyncUtil and reports nothing back.
 */
#include "tagmanager/TAGPropertyListUtil.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/foundation/Data.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Sandbox.h"
#include "tagmanager/util/TAGAsyncUtil.h"
#include "tagmanager/util/TAGLog.h"

std::string TAGPropertyListUtil::plistFilePath(const std::string& fileName) {
    return platform::Sandbox::documentsDirectory() + "/" + fileName;
}

std::optional<platform::Value> TAGPropertyListUtil::readPropertyList(const std::string& fileName) {
    const std::string path = plistFilePath(fileName);
    auto bytes = platform::readFile(path);
    if (!bytes) {
        TAGLog::debug(platform::format("No plist file: %s found.", path.c_str()));
        return std::nullopt;
    }
    // Gives the log line below a defined format even if parsing fails before one is recognised.
    platform::PropertyListFormat format = platform::PropertyListFormat::Binary;
    auto value = platform::propertyListFromData(*bytes, &format);
    if (!value)
        TAGLog::info(
            platform::format("Error reading plist: %s, format: %dr", "not a property list", static_cast<int>(format)));
    return value;
}

bool TAGPropertyListUtil::writePropertyList(const std::string& fileName, const platform::Value& value) {
    auto bytes = platform::propertyListData(value, platform::PropertyListFormat::Binary);
    // The value is serialised in full before the file is touched, so one that has no property-list
    // form leaves an existing file as it was.
    if (!bytes) {
        TAGLog::warning(platform::format("Failed to Write property list %s with error %s", fileName.c_str(),
                                         "the value has no property-list form"));
        return false;
    }
    // A cache that did not reach the disk must not be reported as saved.
    if (!platform::writeFile(plistFilePath(fileName), *bytes)) {
        TAGLog::warning(platform::format("Failed to Write property list %s with error %s", fileName.c_str(),
                                         "the file could not be written"));
        return false;
    }
    return true;
}

void TAGPropertyListUtil::writePropertyListAsync(const std::string& fileName, platform::Value value) {
    // The lambda owns its copies of the name and value, since the caller's may be gone when it
    // runs.
    TAGAsyncUtil::invokeAsync(
        [fileName, value = std::move(value)]() -> platform::Ref<platform::Object> {
            writePropertyList(fileName, value);
            return nullptr;
        },
        nullptr);
}

bool TAGPropertyListUtil::removePropertyList(const std::string& fileName) {
    const std::string path = plistFilePath(fileName);
    if (std::remove(path.c_str()) == 0) return true;
    // A missing file ends in false as well, so false does not mean that the file is still there.
    if (errno != ENOENT)
        TAGLog::error(
            platform::format("Error clearing out plist: %s with error: %s", path.c_str(), std::strerror(errno)));
    return false;
}
