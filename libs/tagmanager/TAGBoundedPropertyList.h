// A map of strings kept in memory and in a property list of the documents
// folder, within a count of entries and of bytes: what containers and
// servers hand the tag manager and that outlives a push (the click referrers
// by conversion id, the image pixels' unrepeatable ids).
//
//   TAGBoundedPropertyList referrers("ClickReferrer", "Click referrer",
//                                    TAGLimits::kReferrerIds, TAGLimits::kReferrerBytes);
//   referrers.set("123", "conv=123&gclid=abc");
//   referrers.get("123");   // "conv=123&gclid=abc"
//
// The file is read once, at the first use (and again after forget()); from
// then on the map in memory is the truth and the file its copy. Past either
// limit the entry written least recently goes first; an entry alone past the
// bytes is refused with one line. Writes of the file run in the background
// one after another, each of the map as it is when it runs, so the file never
// goes back to an older map and changes that come faster than the writes
// share one write: a change copies nothing. Any thread may call it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Object.h"
#include "tagmanager/util/TAGLimits.h"

class TAGBoundedPropertyList : public platform::Object {
public:
    // `input` names an entry in the line that refuses one ("Click referrer
    // refused: ...").
    TAGBoundedPropertyList(std::string fileName, std::string input, TAGLimit entries, TAGLimit bytes);
    ~TAGBoundedPropertyList() override;

    std::optional<std::string> get(const std::string& key);
    // False, changing nothing, for an entry alone past the bytes (one line).
    bool set(const std::string& key, std::string value);
    // Forgets the map in memory (the file stays): the next use reads the file.
    void forget();
    // Waits until the writes asked for so far are done.
    void waitForWrites();

    // The map's parts, in the source file.
    class Entries;

private:
    Entries& loadedLocked();
    void queueWriteLocked();

    const std::string _fileName;
    const std::string _input;
    const TAGLimit _entries;
    const TAGLimit _bytes;
    std::mutex _mutex;
    std::shared_ptr<Entries> _map;  // guarded by _mutex; null until read
    platform::Ref<platform::DispatchQueue> _writes;
};
