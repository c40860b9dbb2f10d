// A client bound to one base URL: default headers (languages, user agent,
// authorisation), requests built from a method, a path and parameters (in
// the query string, or as a form, JSON or property-list body), the request
// operation class that fits each request, its own operation queue, batches
// with overall progress, and cancelling by method and path.
//
//   platform::Ref<NKHTTPClient> client = NKHTTPClient::clientWithBaseURL("http://127.0.0.1:8080/api");
//   client->registerHTTPOperationClass(NKJSONRequestOperation::operationClass());
//   client->getPath("items", platform::Value::Dictionary{{"page", 2}},
//       [](NKHTTPRequestOperation* op, const NKResponseObject& json) { ... },
//       [](NKHTTPRequestOperation* op, const platform::Error& e) { ... });
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "NKHTTPRequestOperation.h"
#include "NKStreamingMultipartFormData.h"

enum class NKHTTPClientParameterEncoding : std::int32_t {
    FormURLParameterEncoding = 0,
    JSONParameterEncoding = 1,
    PropertyListParameterEncoding = 2,
};

// A field and a value of a query string.
class NKQueryStringPair : public platform::Object {
public:
    bool initWithField(platform::Value field, platform::Value value);
    const platform::Value& field() const { return _field; }
    const platform::Value& value() const { return _value; }
    // "field=value" escaped, or the field alone for a null value.
    std::string URLEncodedStringValueWithEncoding(std::uint64_t stringEncoding) const;

private:
    platform::Value _field;
    platform::Value _value;
};

// Nested dictionaries become "outer[inner]", arrays "key[]"; dictionary keys
// in case-insensitive order.
std::vector<platform::Ref<NKQueryStringPair>> NKFlattenedQueryPairs(const platform::Value& key,
                                                                    const platform::Value& value);
std::string NKEncodedQueryString(const platform::Value::Dictionary& parameters, std::uint64_t stringEncoding);
// Letters, digits and "-_.~[]" as they are; every other byte of the text in
// the encoding as "%XX".
std::string NKPercentEscapedQueryString(const std::string& text, std::uint64_t stringEncoding);

class NKHTTPClient : public platform::Object, public platform::Coding {
public:
    using Success = NKHTTPRequestOperation::AnySuccess;
    using Failure = NKHTTPRequestOperation::Failure;
    using BatchProgress = std::function<void(std::size_t finished, std::size_t total)>;
    using BatchCompletion = std::function<void(const std::vector<platform::Ref<NKHTTPRequestOperation>>&)>;

    // Autoreleased.
    static NKHTTPClient* clientWithBaseURL(const std::string& baseURL);
    bool initWithBaseURL(const std::string& baseURL);
    // Refused: the designated initialiser is initWithBaseURL.
    bool init();

    // Only subclasses of NKHTTPRequestOperation; the latest registered is asked first.
    bool registerHTTPOperationClass(const NKOperationClass* operationClass);
    void unregisterHTTPOperationClass(const NKOperationClass* operationClass);

    // The default headers go into every request the client builds, except
    // that a request to another origin (scheme, host, port) than the base
    // URL's goes without "Authorization", "Proxy-Authorization" and "Cookie".
    std::optional<std::string> defaultValueForHeader(const std::string& header) const;
    // An empty value removes the header.
    void setDefaultHeader(const std::string& header, const std::string& value);
    void setAuthorizationHeaderWithUsername(const std::string& username, const std::string& password);
    void setAuthorizationHeaderWithToken(const std::string& token);
    void clearAuthorizationHeader();

    // Null (and `error` set, and a log line) when the parameters cannot be
    // written in the parameter encoding: such a request is never sent
    // without its body.
    platform::Ref<platform::URLRequest> requestWithMethod(const std::string& method, const std::string& path,
                                                          const std::optional<platform::Value::Dictionary>& parameters,
                                                          std::optional<platform::Error>* error = nullptr);
    platform::Ref<platform::URLRequest> multipartFormRequestWithMethod(
        const std::string& method, const std::string& path,
        const std::optional<platform::Value::Dictionary>& parameters,
        const std::function<void(NKStreamingMultipartFormData*)>& constructingBody);

    platform::Ref<NKHTTPRequestOperation> HTTPRequestOperationWithRequest(platform::URLRequest* request,
                                                                          Success success, Failure failure);
    void enqueueHTTPRequestOperation(NKHTTPRequestOperation* operation);
    void cancelAllHTTPOperationsWithMethod(const std::optional<std::string>& method, const std::string& path);
    void enqueueBatchOfHTTPRequestOperationsWithRequests(
        const std::vector<platform::Ref<platform::URLRequest>>& requests, BatchProgress progress,
        BatchCompletion completion);
    void enqueueBatchOfHTTPRequestOperations(const std::vector<platform::Ref<NKHTTPRequestOperation>>& operations,
                                             BatchProgress progress, BatchCompletion completion);

    void getPath(const std::string& path, const std::optional<platform::Value::Dictionary>& parameters, Success success,
                 Failure failure);
    void postPath(const std::string& path, const std::optional<platform::Value::Dictionary>& parameters,
                  Success success, Failure failure);
    void putPath(const std::string& path, const std::optional<platform::Value::Dictionary>& parameters, Success success,
                 Failure failure);
    void deletePath(const std::string& path, const std::optional<platform::Value::Dictionary>& parameters,
                    Success success, Failure failure);
    void patchPath(const std::string& path, const std::optional<platform::Value::Dictionary>& parameters,
                   Success success, Failure failure);

    const std::string& baseURL() const { return _baseURL; }
    std::uint64_t stringEncoding() const { return _stringEncoding; }
    void setStringEncoding(std::uint64_t encoding) { _stringEncoding = encoding; }
    NKHTTPClientParameterEncoding parameterEncoding() const { return _parameterEncoding; }
    void setParameterEncoding(NKHTTPClientParameterEncoding e) { _parameterEncoding = e; }
    const std::vector<std::string>& registeredHTTPOperationClassNames() const {
        return _registeredHTTPOperationClassNames;
    }
    const platform::HTTPHeaders& defaultHeaders() const { return _defaultHeaders; }
    // Given to every operation whose request goes to the base URL's origin
    // (scheme, host, port), which offers it only to that server
    // (NKURLConnectionOperation::credential); an operation for another
    // origin gets none.
    platform::URLCredential* defaultCredential() const { return _defaultCredential.get(); }
    // Given to every operation (NKURLConnectionOperation's bound on a reply
    // kept in memory).
    std::uint64_t maximumInMemoryResponseLength() const { return _maximumInMemoryResponseLength; }
    void setMaximumInMemoryResponseLength(std::uint64_t bytes) { _maximumInMemoryResponseLength = bytes; }
    void setDefaultCredential(platform::URLCredential* c) { _defaultCredential = c; }
    NKSSLPinningMode defaultSSLPinningMode() const { return _defaultSSLPinningMode; }
    void setDefaultSSLPinningMode(NKSSLPinningMode mode) { _defaultSSLPinningMode = mode; }
    bool allowsInvalidSSLCertificate() const { return _allowsInvalidSSLCertificate; }
    void setAllowsInvalidSSLCertificate(bool allows) { _allowsInvalidSSLCertificate = allows; }
    platform::OperationQueue* operationQueue() const { return _operationQueue.get(); }

    std::string classNameForCoder() const override { return "NKHTTPClient"; }
    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    static void registerForCoding();
    platform::Object* copy() const override;
    // The Authorization header is shown as "<redacted>".
    std::string description() const override;

private:
    // Whether `url` goes to the base URL's scheme, host and port: the only
    // server the client's credentials go to.
    bool isBaseOrigin(const std::string& url) const;
    void enqueue(const std::string& method, const std::string& path,
                 const std::optional<platform::Value::Dictionary>& parameters, Success success, Failure failure);

    bool _allowsInvalidSSLCertificate = false;
    NKHTTPClientParameterEncoding _parameterEncoding = NKHTTPClientParameterEncoding::FormURLParameterEncoding;
    NKSSLPinningMode _defaultSSLPinningMode = NKSSLPinningMode::None;
    std::string _baseURL;
    std::uint64_t _stringEncoding = platform::kUTF8StringEncoding;
    std::vector<std::string> _registeredHTTPOperationClassNames;
    platform::HTTPHeaders _defaultHeaders;
    platform::Ref<platform::URLCredential> _defaultCredential;
    std::uint64_t _maximumInMemoryResponseLength = NKURLConnectionOperation::kDefaultMaximumInMemoryResponseLength;
    platform::Ref<platform::OperationQueue> _operationQueue;
};
