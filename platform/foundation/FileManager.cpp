/*
 * Asks the disk directly; an empty path or a failed lookup gives false.
 */
#include "platform/foundation/FileManager.h"

#include <filesystem>

namespace platform {

bool FileManager::fileExistsAtPath(const std::string& path) const {
    std::error_code error;
    return !path.empty() && std::filesystem::exists(path, error);
}

}  // namespace platform
