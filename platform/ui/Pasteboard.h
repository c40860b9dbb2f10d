// Named pasteboards: small texts that programs leave for each other under a
// name. Each one is a file in the sandbox, Library/Pasteboards/<name>, so it
// lasts across launches; a name must be a safe file name
// (Sandbox::isSafeFileName), or there is no such pasteboard.
//
//   if (auto* board = platform::Pasteboard::pasteboardWithName("kt_app_attribution", false))
//       auto text = board->string();                 // nothing when empty
//   platform::Pasteboard::pasteboardWithName("notes", true)->setString("hello");
//
// Safe from any thread; writes are atomic.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Object.h"

namespace platform {

class Pasteboard : public Object {
public:
    // Autoreleased. Without `create`, nothing when the pasteboard does not
    // exist yet; with it, the pasteboard is made (empty) when it does not.
    static Pasteboard* pasteboardWithName(const std::string& name, bool create);
    static void removePasteboardWithName(const std::string& name);

    bool initWithName(const std::string& name);
    const std::string& name() const { return _name; }

    // The text; nothing when the pasteboard holds none (or is gone).
    std::optional<std::string> string() const;
    // Nothing empties it. False when it could not be written.
    [[nodiscard]] bool setString(const std::optional<std::string>& text);

private:
    std::string path() const;
    std::string _name;
};

}  // namespace platform
