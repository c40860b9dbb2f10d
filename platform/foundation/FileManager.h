// The file system as the application asks about it. Callers that hold a
// FileManager (rather than testing paths directly) can be handed another
// one, which is how the engine's file lookup can be pointed at a different
// view of the disk.
//
//   platform::Ref<platform::FileManager> files = platform::make<platform::FileManager>();
//   if (files->fileExistsAtPath(path)) ...
#pragma once

#include <string>

#include "platform/foundation/Object.h"

namespace platform {

class FileManager : public Object {
public:
    FileManager() = default;

    // Whether something (a file, a folder) is at `path`; links are followed.
    virtual bool fileExistsAtPath(const std::string& path) const;

protected:
    ~FileManager() override = default;
};

}  // namespace platform
