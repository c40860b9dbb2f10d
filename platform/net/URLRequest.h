// What a connection sends and what it hears back: URL requests (method,
// headers, body or body stream, timeout, cache policy) and URL responses
// (status, headers, MIME type, text encoding, expected length). Header names
// compare without regard to case.
//
//   platform::Ref<platform::URLRequest> r = platform::URLRequest::requestWithURL("http://127.0.0.1:8080/a");
//   r->setHTTPMethod("POST");
//   r->setValue("application/json", "Content-Type");
//   r->setHTTPBody(platform::dataFromString("{}"));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Stream.h"

namespace platform {

// The URL-loading error domain and the codes this platform reports in it.
inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
inline constexpr const char* kURLErrorFailingURLErrorKey = "NSErrorFailingURLKey";
inline constexpr const char* kURLErrorFailingURLStringErrorKey = "NSErrorFailingURLStringKey";
inline constexpr const char* kLocalizedRecoverySuggestionErrorKey = "NSLocalizedRecoverySuggestion";
enum URLErrorCode : std::int64_t {
    kURLErrorUnknown = -1,
    kURLErrorCancelled = -999,
    kURLErrorBadURL = -1000,
    kURLErrorTimedOut = -1001,
    kURLErrorUnsupportedURL = -1002,
    kURLErrorCannotFindHost = -1003,
    kURLErrorCannotConnectToHost = -1004,
    kURLErrorNetworkConnectionLost = -1005,
    kURLErrorHTTPTooManyRedirects = -1007,
    kURLErrorBadServerResponse = -1011,
    kURLErrorUserCancelledAuthentication = -1012,
    kURLErrorCannotDecodeContentData = -1016,
    kURLErrorCannotParseResponse = -1017,
    kURLErrorRequestBodyStreamExhausted = -1021,
    kURLErrorSecureConnectionRequired = -1022,  // a redirect would leave TLS
    kURLErrorDataLengthExceedsMaximum = -1103,  // a reply larger than its reader keeps
    kURLErrorSecureConnectionFailed = -1200,
    kURLErrorServerCertificateUntrusted = -1202,
    kURLErrorCannotWriteToFile = -3003,
};

// `reference` resolved against the absolute URL `base` (RFC 3986), or
// nothing when either does not parse.
std::optional<std::string> resolveURL(const std::string& base, const std::string& reference);

// "scheme://host:port" of an absolute URL, read the way the transfer reads
// it: the scheme and host in lower case, the port spelled out (the scheme's
// own when left out). Empty when the URL does not parse or has no host.
std::string originOfURL(const std::string& url);
// Whether two URLs go to one origin (scheme, host and port): where a
// credential given for one of them may go. False when either does not parse.
bool isSameOrigin(const std::string& a, const std::string& b);

// An error of the URL-loading domain naming the URL it happened on.
Error urlError(std::int64_t code, const std::string& description, const std::string& url,
               Value::Dictionary moreDetails = {});

// String-encoding numbers, as stored settings and replies give them.
enum StringEncoding : std::uint64_t {
    kASCIIStringEncoding = 1,
    kUTF8StringEncoding = 4,
    kISOLatin1StringEncoding = 5,
    kUTF16StringEncoding = 10,
};
// The encoding an IANA charset name stands for; 0 when unknown.
std::uint64_t stringEncodingForIANACharsetName(const std::string& name);
// "utf-8", "iso-8859-1", ...; empty when unknown.
std::string ianaCharsetNameForStringEncoding(std::uint64_t encoding);
// The bytes decoded to UTF-8; nothing when they are not valid in the encoding.
std::optional<std::string> decodeString(const Data& bytes, std::uint64_t encoding);
// The text encoded; nothing when a character cannot be written.
std::optional<Data> encodeString(const std::string& utf8, std::uint64_t encoding);

struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using HTTPHeaders = std::map<std::string, std::string, CaseInsensitiveLess>;

// Cache policies of a request, by their platform numbers.
enum class URLRequestCachePolicy : std::int64_t {
    UseProtocolCachePolicy = 0,
    ReloadIgnoringLocalCacheData = 1,
    ReturnCacheDataElseLoad = 2,
    ReturnCacheDataDontLoad = 3,
    ReloadIgnoringLocalAndRemoteCacheData = 4,
};

class URLRequest : public Object, public Coding {
public:
    // Autoreleased.
    static URLRequest* requestWithURL(const std::string& url);
    bool initWithURL(const std::string& url);

    const std::string& url() const { return _url; }
    void setURL(const std::string& url) { _url = url; }
    const std::string& httpMethod() const { return _method; }
    void setHTTPMethod(const std::string& method) { _method = method; }
    const HTTPHeaders& allHTTPHeaderFields() const { return _headers; }
    void setAllHTTPHeaderFields(HTTPHeaders headers) { _headers = std::move(headers); }
    std::optional<std::string> valueForHTTPHeaderField(const std::string& field) const;
    void setValue(const std::string& value, const std::string& field) { _headers[field] = value; }
    void addValue(const std::string& value, const std::string& field);
    void removeValueForHTTPHeaderField(const std::string& field) { _headers.erase(field); }

    const std::optional<Data>& httpBody() const { return _body; }
    // Setting a body drops a body stream, and the other way round.
    void setHTTPBody(std::optional<Data> body);
    InputStream* httpBodyStream() const { return _bodyStream.get(); }
    void setHTTPBodyStream(InputStream* stream);

    double timeoutInterval() const { return _timeout; }
    void setTimeoutInterval(double seconds) { _timeout = seconds; }
    URLRequestCachePolicy cachePolicy() const { return _cachePolicy; }
    void setCachePolicy(URLRequestCachePolicy p) { _cachePolicy = p; }

    // The same request; the body stream is shared, not copied.
    Object* copy() const override;
    bool isEqual(const Object* other) const override;
    std::string description() const override;

    std::string classNameForCoder() const override { return "NSURLRequest"; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    static void registerForCoding();

private:
    std::string _url;
    std::string _method = "GET";
    HTTPHeaders _headers;
    std::optional<Data> _body;
    Ref<InputStream> _bodyStream;
    double _timeout = 60;
    URLRequestCachePolicy _cachePolicy = URLRequestCachePolicy::UseProtocolCachePolicy;
};

// A reply head. An HTTP response has a status code; a response of another
// scheme (a file) has none and statusCode() 0.
class URLResponse : public Object, public Coding {
public:
    bool initWithURL(const std::string& url, int statusCode, HTTPHeaders headers, bool http = true);

    const std::string& url() const { return _url; }
    bool isHTTPResponse() const { return _http; }
    int statusCode() const { return _status; }
    const HTTPHeaders& allHeaderFields() const { return _headers; }
    std::optional<std::string> valueForHTTPHeaderField(const std::string& field) const;
    // From "Content-Type": the type in lower case without parameters, and
    // the charset parameter; nothing when absent.
    std::optional<std::string> mimeType() const;
    std::optional<std::string> textEncodingName() const;
    // From "Content-Length"; -1 when unknown.
    std::int64_t expectedContentLength() const;

    std::string description() const override;
    std::string classNameForCoder() const override { return "NSHTTPURLResponse"; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    static void registerForCoding();

private:
    std::string _url;
    int _status = 0;
    bool _http = true;
    HTTPHeaders _headers;
};

// A response with its body, as the cache question hands it around.
class CachedURLResponse : public Object {
public:
    bool initWithResponse(URLResponse* response, Data data);
    URLResponse* response() const { return _response.get(); }
    const Data& data() const { return _data; }

private:
    Ref<URLResponse> _response;
    Data _data;
};

}  // namespace platform
