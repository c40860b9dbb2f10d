/*
 * Objects here hold just a name, and each read or write goes to the file that name maps to, so two
 * objects with one name share their text. Removing a pasteboard leaves such objects usable:
 * string() then gives nothing, and setString() makes the file again.
 */
#include "platform/ui/Pasteboard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/foundation/Data.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Sandbox.h"

namespace platform {

namespace {

std::string folder() { return Sandbox::libraryDirectory() + "/Pasteboards"; }

std::string pathFor(const std::string& name) { return folder() + "/" + name; }

}  // namespace

Pasteboard* Pasteboard::pasteboardWithName(const std::string& name, bool create) {
    if (!Sandbox::isSafeFileName(name)) return nullptr;
    if (::access(pathFor(name).c_str(), F_OK) != 0) {
        if (!create) return nullptr;
        // EEXIST is the usual result once a first pasteboard was made, so it counts as success.
        if (::mkdir(folder().c_str(), 0700) != 0 && errno != EEXIST) {
            log("Pasteboard: cannot make %s", folder().c_str());
            return nullptr;
        }
        if (!writeFile(pathFor(name), {})) {
            log("Pasteboard: cannot make %s", pathFor(name).c_str());
            return nullptr;
        }
    }
    return makeAutoreleased<Pasteboard>([&](Pasteboard& p) { return p.initWithName(name); });
}

void Pasteboard::removePasteboardWithName(const std::string& name) {
    if (Sandbox::isSafeFileName(name)) ::unlink(pathFor(name).c_str());
}

bool Pasteboard::initWithName(const std::string& name) {
    _name = name;
    return Sandbox::isSafeFileName(name);
}

std::string Pasteboard::path() const { return pathFor(_name); }

std::optional<std::string> Pasteboard::string() const {
    auto data = readFile(path());
    // An empty file stands for no text, so setting "" reads back as nothing, just like setting
    // nullopt.
    if (!data || data->empty()) return std::nullopt;
    return stringFromData(*data);
}

bool Pasteboard::setString(const std::optional<std::string>& text) {
    // initWithName touches no file, so the folder may still be missing at the first write.
    if (::mkdir(folder().c_str(), 0700) != 0 && errno != EEXIST) return false;
    return writeFile(path(), text ? dataFromString(*text) : Data{});
}

}  // namespace platform
