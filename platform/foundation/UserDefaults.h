// The user's settings: small values kept across launches, with registered
// defaults standing in for whatever the user has not set.
//
//   auto* defaults = platform::UserDefaults::standardUserDefaults();
//   defaults->registerDefaults(platform::Value::Dictionary{{"savePicturesToAlbum", "YES"}});
//   if (defaults->boolForKey("savePicturesToAlbum")) ...
//   defaults->setInteger(n + 1, "lunchTime");
//   defaults->save();                       // never waits for the disk
//
// Set values live in a binary property list, Library/Preferences/<bundle
// identifier>.plist in the sandbox (<application name>.plist when the main
// bundle has no usable identifier, see Bundle::applicationName). The file is
// read at the first use of the store. save() hands the values, only when
// something changed, to the program's file writer (FileWriter.h), which
// writes the file atomically on its own thread, after what was asked of it
// before: the main thread saves from the launch to the stop without waiting
// for the disk. synchronize() waits for that write too, up to a deadline
// when given: the end of a run, and tools. Registered defaults are answers of
// last resort: they are never written, and a set value always wins. All
// operations are thread-safe.
//
// A write that fails (a full disk, a folder that cannot be made) is logged,
// and the values are handed over again at the next save; whyNotSaved() says
// why the file does not hold them. A preferences file that cannot be read or
// parsed is logged and moved aside to "<name>.plist.corrupt" (by the file
// writer), and the store starts empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

namespace platform {

// Posted by the store itself after a set or removal changed a value, on the
// thread that made the change.
inline constexpr const char* kUserDefaultsDidChangeNotification = "NSUserDefaultsDidChangeNotification";

class UserDefaults : public Object {
public:
    // The process's store, made on first use. It stays valid until
    // resetStandardUserDefaults().
    static UserDefaults* standardUserDefaults();
    // Synchronises and drops the store, so that the next
    // standardUserDefaults() reads the file of the current sandbox home
    // and main bundle again, without the defaults registered so far.
    static void resetStandardUserDefaults();
    // For platform::make; the program uses the standard store.
    UserDefaults() = default;

    // Merges the entries of a dictionary into the registered defaults; an
    // entry registered again replaces the earlier one.
    void registerDefaults(const Value& dictionary);

    // The set value, else the registered one, else null.
    Value objectForKey(const std::string& key) const;
    // Strings as they are, numbers in text ("1" for true); else nothing.
    std::optional<std::string> stringForKey(const std::string& key) const;
    // Numbers and numeric text ("YES", "12") convert; anything else gives
    // false or zero.
    bool boolForKey(const std::string& key) const;
    std::int64_t integerForKey(const std::string& key) const;
    float floatForKey(const std::string& key) const;
    double doubleForKey(const std::string& key) const;
    // The value when it has that type; else nothing.
    std::optional<Value::Array> arrayForKey(const std::string& key) const;
    std::optional<Value::Dictionary> dictionaryForKey(const std::string& key) const;
    std::optional<Data> dataForKey(const std::string& key) const;

    // A null value removes the key. A change posts
    // kUserDefaultsDidChangeNotification; setting the value already stored
    // does not. A value that a property list cannot hold
    // (a null inside an array or dictionary) raises
    // "NSInvalidArgumentException" and changes nothing.
    void setObject(Value value, const std::string& key);
    void setBool(bool value, const std::string& key) { setObject(Value(value), key); }
    void setInteger(std::int64_t value, const std::string& key) {
        setObject(Value(static_cast<long long>(value)), key);
    }
    void setFloat(float value, const std::string& key) { setObject(Value(value), key); }
    void setDouble(double value, const std::string& key) { setObject(Value(value), key); }
    void removeObjectForKey(const std::string& key) { setObject(Value(), key); }

    // Hands the set values, when they changed since they were last handed
    // over or read, to the file writer; returns at once.
    void save();
    // save(), then waits until the file holds the values, or until
    // `deadline`. True when it holds them; false (and a log line) when their
    // write failed (they are handed over again at the next save) or had not
    // ended by the deadline.
    bool synchronize(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    // Why the file does not hold the values set: their last write that ended
    // failed (the reason, from the file writer; also while another is under
    // way), or their write has not ended (FileWriterError::StillWriting);
    // nothing when it holds them.
    std::optional<Error> whyNotSaved() const;

    // Registered defaults overlaid with the set values.
    Value::Dictionary dictionaryRepresentation() const;

    // The file this store reads and writes.
    std::string preferencesPath() const;

private:
    void loadIfNeeded() const;  // with _mutex held
    // Hands the values over when they changed: the write's ticket, or that
    // of the last write handed over (0: none).
    std::uint64_t handOver();

    mutable std::mutex _mutex;
    mutable bool _loaded = false;
    mutable std::string _path;
    mutable Value::Dictionary _values;
    Value::Dictionary _registered;
    // Changed since the values were last handed over (or read).
    bool _dirty = false;
    // The last hand-over: its number and the file writer's ticket for it.
    std::uint64_t _handOvers = 0;
    std::uint64_t _lastTicket = 0;
    // Why the last ended write failed, until one ends well.
    std::optional<Error> _lastFailure;
};

}  // namespace platform
