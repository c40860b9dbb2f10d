// The app events of the client: here, keeping a session's unsent events
// across a deactivation. When the application leaves the foreground, the
// events of the last session are written to a file in the Documents folder;
// when it comes back (or the first event of a run is logged) they are read
// back into the buffer of the current session.
//
//   KTAppEvents::persistAppEventsData(state);                   // on deactivation
//   bool gotEvents = KTAppEvents::updateAppEventsStateWithPersistedData(state);  // on activation
//
// The file holds one JSON object: {"numSkipped": <count>, "events": [<element>...]}
// with the buffer's elements ({"event": ..., "isImplicit": ...}). It is pure
// ASCII: characters beyond ASCII are written as \u escapes, so that events
// with any names and values come back as they went. Persisting and merging
// run on the main thread.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Value.h"

class KTSessionAppEventsState;

class KTAppEvents {
public:
    KTAppEvents() = delete;

    // "<Documents>/<client prefix with '-' for '.'>-AppEventsPersistedEvents.json".
    static std::string persistenceFilePath();
    // Moves the buffer's accumulated events to its in-flight ones and writes
    // all of them, with the skipped count, to the file (replacing it), then
    // empties the buffer; nothing is written when no event is left. When the
    // file cannot be written the events stay in the buffer.
    static void persistAppEventsData(KTSessionAppEventsState* state);
    // The file's object; nothing when there is no file or it cannot be read
    // as one.
    static std::optional<platform::Value> retrievePersistedAppEventData();
    static void clearPersistedAppEventData();
    // Reads the file into the buffer's in-flight events and skipped count and
    // removes it; true when it brought events.
    static bool updateAppEventsStateWithPersistedData(KTSessionAppEventsState* state);

    // Logs under "informational" when called off the main thread; the caller
    // goes on either way.
    static void ensureOnMainThread();
};
