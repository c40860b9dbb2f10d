// The parents section's client of the maker's back end: a REST service that
// answers queries on its classes ("Company", "Application", "PromotionBoard",
// "MoreFunAppBoard") with JSON objects whose "results" array holds the
// matching objects. Each query is one GET request whose "where" parameter
// carries a JSON where-clause; the parsed reply (null when it is not JSON) or
// the error goes to the caller's blocks on the main queue.
//
//   ZOLKAPI::sharedInstance()->getAdListWithAppID(appID,
//       [](const platform::Value& reply) { ... reply["results"] ... },
//       [](const platform::Error& error) { ... });
//
// The base address is "<Scheme>://<Host>[/<PathExtension>]/<APIPath>" from
// the configuration's "Server", read once when the shared client is made.
// When no request can be made (no base address, an address that does not
// parse) the failure block still runs, with NKNetworkingErrorDomain -1000,
// so that no caller waits for ever. A reply is read into memory up to
// kMaxReplyBytes and parsed on a background queue, one reply at a time; a
// request ends, one way or the other, within its timeout. A reply too large
// for the memory left fails its request (logged) rather than the program.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

class ZOLKAPI : public platform::Object {
public:
    // The largest reply read; a longer one fails the request (logged). Far
    // past what the screens show: a list keeps at most 100 records, each
    // of bounded fields.
    static constexpr std::size_t kMaxReplyBytes = 4 * 1024 * 1024;
    using Success = std::function<void(const platform::Value& reply)>;
    using Failure = std::function<void(const platform::Error& error)>;

    static ZOLKAPI* sharedInstance();
    // Drops the shared client; the next one reads the configuration again.
    static void purgeSharedInstance();

    ZOLKAPI() = default;
    bool init();
    void readServerConfig();

    // Nothing when the configuration gives no scheme or host.
    const std::optional<std::string>& serverURL() const { return _serverURL; }
    // Seconds a request may take (the platform's default until set).
    double timeoutInterval() const { return _timeoutInterval; }
    void setTimeoutInterval(double seconds) { _timeoutInterval = seconds; }

    // The base address followed by the API string, with the characters that
    // may not stand in a URL escaped; nothing when that is no valid URL.
    std::optional<std::string> requestURLWithAPIString(const std::string& api) const;
    // Compact JSON text of the object.
    static std::string appendingStringWithJSONObject(const platform::Value& object);
    // The where-clause as a query value: everything that could end the value
    // or start another parameter ("&", "=", "?", "#", "+", ...) is escaped.
    static std::string escapedQueryValue(const std::string& text);
    // A pointer to an object of another class.
    static platform::Value pointer(const std::string& className, const std::string& objectId);

    // A reply whose "results" array lists more than `keep` entries keeps the
    // first ones, cut off the main thread right after parsing (one log line
    // names `what`), so that the rest is never handed on.
    struct ResultsBound {
        std::size_t keep;
        const char* what;
    };
    void requestURL(const std::optional<std::string>& url, Success success, Failure failure,
                    std::optional<ResultsBound> bound = std::nullopt);

    void getCompanyListOnSuccess(Success success, Failure failure);
    void getAppListWithCompanyID(const std::string& companyID, Success success, Failure failure);
    void getAdListWithAppID(const std::string& appID, Success success, Failure failure);
    void getMoreFunAppListWithAppID(const std::string& appID, Success success, Failure failure);

private:
    void query(const std::string& apiFormatHead, const platform::Value& where, Success success, Failure failure,
               std::optional<ResultsBound> bound = std::nullopt);
    static platform::Value boardWhere(const std::string& appID, const char* member, const char* className);

    std::optional<std::string> _serverURL;
    double _timeoutInterval = 60;
};
