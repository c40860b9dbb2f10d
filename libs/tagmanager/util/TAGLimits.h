// Everything a container, a served reply, a saved row or a push hands the
// tag manager is bounded, and the bounds are this one table. Each is checked
// where its input enters (a container's bytes where they are read, its tables
// where it is expanded, a pushed or saved value where it reaches the data
// layer, a pattern before it is compiled, a URL before it is stored), in time
// linear in the input, and what breaks one is refused with one warning that
// names it:
//
//   if (!TAGLimits::within("Data-layer update", TAGLimits::kKeyParts, parts)) return;
//   // "Data-layer update refused: 100000 parts of a key, past the limit of 32"
//
// What lives longer than one call (the data layer's model, the hit store, the
// click-referrer map, the image pixels' unrepeatable ids, a runtime's caches)
// is bounded in bytes instead: the least recently written goes first to make
// room. A log line quotes at most kQuotedBytes of any one input. Each limit is set far above what a real
// container or application uses; docs/libraries.md says why each is what it
// is. The budget of one application call (memory and time of evaluation) is
// TAGEvaluationBudget's.
#pragma once

#include <cstddef>
#include <string>

// One bound: its value, and what it counts ("parts of a key"), for the line
// that refuses an input past it.
struct TAGLimit {
    std::size_t value;
    const char* name;
};

class TAGLimits {
public:
    // Containers and replies, where they are read and expanded: a served
    // reply, and a container's file (the bundle's, or the disk copy of a
    // served reply with what is saved beside it).
    static constexpr TAGLimit kReplyBytes{4u << 20, "bytes of a served reply"};
    static constexpr TAGLimit kContainerBytes{8u << 20, "bytes of a container's file"};
    static constexpr TAGLimit kRules{10'000, "rules"};
    static constexpr TAGLimit kTags{10'000, "tags"};
    static constexpr TAGLimit kMacros{10'000, "macros"};
    static constexpr TAGLimit kPredicates{10'000, "predicates"};
    // What a served reply's experiments ask of the data layer, all of them
    // together: keys to clear, values to push, and randoms.
    static constexpr TAGLimit kExperimentValues{10'000, "values of experiments"};
    // Values of a container nested in one another, and one value's and all
    // values' bytes once expanded (each value holds copies of its children).
    static constexpr TAGLimit kValueNesting{100, "levels of nested values"};
    static constexpr TAGLimit kExpandedValueBytes{4u << 20, "bytes of an expanded value"};
    static constexpr TAGLimit kExpandedBytes{64u << 20, "bytes of expanded values"};

    // Evaluation: macro references followed into macros, and escapings of
    // one reference.
    static constexpr TAGLimit kEvaluationDepth{100, "levels of evaluation"};
    static constexpr TAGLimit kEscapings{16, "escapings of a reference"};
    // What a runtime keeps of what it evaluated: each of its two caches
    // (results of calls, values of macros), and the static values that it
    // writes back into the calls in place of the values with references.
    static constexpr TAGLimit kRuntimeCacheBytes{1u << 20, "bytes of a runtime's cache"};
    static constexpr TAGLimit kKeptStaticBytes{4u << 20, "bytes of static values kept in a container's calls"};
    // Regular expressions: a pattern is refused before it is compiled
    // (property classes make compiling superlinear), a text before it is
    // searched.
    static constexpr TAGLimit kPatternBytes{1024, "bytes of a pattern"};
    static constexpr TAGLimit kPatternPropertyClasses{32, "property classes of a pattern"};
    static constexpr TAGLimit kRegexSubjectBytes{1u << 20, "bytes of a text searched"};

    // The data layer: a key as pushed (dotted), a pushed value or saved row
    // with its key's parts expanded, and the model of everything pushed (an
    // update larger than the model may hold is refused whole).
    static constexpr TAGLimit kKeyParts{32, "parts of a key"};
    static constexpr TAGLimit kValueDepth{64, "levels of nesting of a value"};
    static constexpr TAGLimit kModelBytes{4u << 20, "bytes of the data layer's model"};
    // Objects of a kind the data layer cannot measure (anything but strings,
    // numbers, booleans, the null object, lists and maps), as keys or values
    // of an update or a saved value.
    static constexpr TAGLimit kUnmeasuredObjects{0, "objects of a kind the data layer cannot measure"};
    // Updates one application push may run, listeners' pushes included.
    static constexpr TAGLimit kUpdatesPerPush{500, "updates of one push"};
    // Pushes waiting for the thread that applies the data layer's updates:
    // past it pushes come faster than the containers' rules can run.
    static constexpr TAGLimit kQueuedPushes{10'000, "pushes waiting for the data layer"};
    // Their bytes, as the model counts a pushed value.
    static constexpr TAGLimit kQueuedPushBytes{32u << 20, "bytes of pushes waiting for the data layer"};
    // What the updates pushed during one push may save, and the store of
    // saved values.
    static constexpr TAGLimit kSavedBytesPerPush{1u << 20, "bytes saved during one push"};
    static constexpr TAGLimit kStoredBytes{4u << 20, "bytes of the data-layer store"};
    // Saves and clears waiting to be written to that store, each counted
    // with its key, its value and the nodes that hold it.
    static constexpr TAGLimit kStoreQueueBytes{8u << 20, "bytes waiting for the data-layer store"};

    // Image-pixel hits: one URL, and the store of hits waiting to be sent.
    static constexpr TAGLimit kHitUrlBytes{16u << 10, "bytes of a hit's URL"};
    static constexpr TAGLimit kHitStoreBytes{8u << 20, "bytes of the hit store"};

    // The click referrers kept, by conversion id.
    static constexpr TAGLimit kReferrerIds{100, "conversion ids of the click referrers"};
    static constexpr TAGLimit kReferrerBytes{64u << 10, "bytes of the click referrers"};
    // The image pixels' unrepeatable ids kept as sent.
    static constexpr TAGLimit kPixelIds{1000, "unrepeatable ids of the image pixels"};
    static constexpr TAGLimit kPixelIdBytes{64u << 10, "bytes of the image pixels' unrepeatable ids"};

    // A preview link.
    static constexpr TAGLimit kPreviewUrlBytes{2048, "bytes of a preview link"};

    // The log: what a line quotes of one input, and a whole line (TAGLog
    // cuts a longer one, whatever its caller quoted).
    static constexpr std::size_t kQuotedBytes = 200;
    static constexpr std::size_t kLogLineBytes = 1024;
    // "<the first `bytes` bytes>... (<size> bytes)", cut before a character
    // that does not fit whole; an input no longer than `bytes` as it is.
    static std::string excerpt(const std::string& input, std::size_t bytes = kQuotedBytes);

    // Whether `actual` is within `limit`; past it, one warning:
    // "<input> refused: <actual> <name>, past the limit of <value>".
    static bool within(const std::string& input, const TAGLimit& limit, std::size_t actual);
    // That warning, for an input already known to be past the limit.
    static void refuse(const std::string& input, const TAGLimit& limit, std::size_t actual);
    // The warning's text.
    static std::string refusal(const std::string& input, const TAGLimit& limit, std::size_t actual);

    TAGLimits() = delete;
};

static_assert(TAGLimits::kKeyParts.value <= TAGLimits::kValueDepth.value,
              "a key's parts are levels of the value pushed under it");
