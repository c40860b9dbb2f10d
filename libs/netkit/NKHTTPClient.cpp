/*
 * Builds requests from a base URL, a method, a path and parameters, wraps each in an operation and
 * puts it on the client's own queue. The verb helpers go through enqueue, which gets the request
 * from requestWithMethod and the operation from HTTPRequestOperationWithRequest. Default headers
 * and the two encodings are read when a request is built, the credential, pinning mode and memory
 * limit when the operation is made, so a later change affects only what is built after it. Whether
 * a request goes to the base URL's origin decides if credentials travel with it.
 */
#include "NKHTTPClient.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>

#include "platform/foundation/Base64.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/URL.h"
#include "platform/ui/Device.h"
#include "platform/ui/Screen.h"

using namespace platform;

namespace {

// A list that cannot be written is archived as an empty JSON array, so the decoder finds no names
// instead of broken text.
Data jsonData(const std::vector<std::string>& names) {
    Value::Array a;
    for (const auto& n : names) a.push_back(n);
    return dataFromString(jsonWrite(Value(a)).value_or("[]"));
}

// The headers become one JSON object, which the decoder in registerForCoding reads back key by
// key; the fallback is an object without entries.
Data jsonData(const HTTPHeaders& headers) {
    Value::Dictionary d;
    for (const auto& [k, v] : headers) d[k] = v;
    return dataFromString(jsonWrite(Value(d)).value_or("{}"));
}

}  // namespace

// ---- Query strings

std::string NKPercentEscapedQueryString(const std::string& text, std::uint64_t stringEncoding) {
    // Escaping works on bytes of the chosen encoding, not on characters: "é" becomes %C3%A9 in
    // UTF-8 but %E9 in Latin-1. Text the encoding cannot hold is escaped from the bytes it is
    // stored in.
    Data bytes = encodeString(text, stringEncoding).value_or(dataFromString(text));
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t b : bytes) {
        // Brackets pass unescaped so that the nested keys from NKFlattenedQueryPairs, such as
        // a[b], keep their form. The bytes are unsigned, as isalnum needs for values above 127.
        if (std::isalnum(b) || b == '-' || b == '_' || b == '.' || b == '~' || b == '[' || b == ']') {
            out.push_back(static_cast<char>(b));
        } else {
            // High half of the byte first, then the low half: a space, 0x20, becomes %20 and not a
            // plus sign.
            out += {'%', hex[b >> 4], hex[b & 15]};
        }
    }
    return out;
}

bool NKQueryStringPair::initWithField(Value field, Value value) {
    _field = std::move(field);
    _value = std::move(value);
    return true;
}

std::string NKQueryStringPair::URLEncodedStringValueWithEncoding(std::uint64_t stringEncoding) const {
    std::string field = NKPercentEscapedQueryString(_field.stringValue(_field.description()), stringEncoding);
    if (_value.isNull()) return field;
    return field + "=" + NKPercentEscapedQueryString(_value.stringValue(_value.description()), stringEncoding);
}

// Walks down the value, extending the key on the way, and gives one pair for each leaf: {"a":
// {"b": [1, 2]}} becomes a[b][] with 1, then a[b][] with 2. A null leaf still gives a pair, but an
// empty dictionary or array gives none, so its key drops out of the result.
std::vector<Ref<NKQueryStringPair>> NKFlattenedQueryPairs(const Value& key, const Value& value) {
    std::vector<Ref<NKQueryStringPair>> out;
    auto append = [&](std::vector<Ref<NKQueryStringPair>> more) { out.insert(out.end(), more.begin(), more.end()); };
    if (value.isDictionary()) {
        std::vector<std::string> keys;
        for (const auto& [k, v] : value.dictionaryValue()) keys.push_back(k);
        // Keys that differ only in case compare as equal here; the stable sort leaves those in the
        // order in which the dictionary listed them.
        std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
            return strcasecmp(a.c_str(), b.c_str()) < 0;
        });
        for (const auto& k : keys) {
            const Value& nested = value[k];
            // A null key marks the outermost level, where a name stands bare; further down it goes
            // in brackets after its parent's key.
            Value nestedKey = key.isNull() ? Value(k) : Value(key.stringValue() + "[" + k + "]");
            append(NKFlattenedQueryPairs(nestedKey, nested));
        }
    } else if (value.isArray()) {
        // The items of an array share one key, so their order is the only thing that tells them
        // apart and must be kept.
        for (const auto& item : value.arrayValue())
            append(NKFlattenedQueryPairs(Value(key.stringValue() + "[]"), item));
    } else {
        out.push_back(make<NKQueryStringPair>([&](NKQueryStringPair& p) { return p.initWithField(key, value); }));
    }
    return out;
}

std::string NKEncodedQueryString(const Value::Dictionary& parameters, std::uint64_t stringEncoding) {
    std::string out;
    // The null key starts the flattening at the outermost level. Parameters without any leaf give
    // an empty string.
    for (const auto& pair : NKFlattenedQueryPairs(Value(), Value(parameters))) {
        if (!out.empty()) out += "&";
        out += pair->URLEncodedStringValueWithEncoding(stringEncoding);
    }
    return out;
}

// ---- NKHTTPClient

NKHTTPClient* NKHTTPClient::clientWithBaseURL(const std::string& baseURL) {
    return makeAutoreleased<NKHTTPClient>([&](NKHTTPClient& c) { return c.initWithBaseURL(baseURL); });
}

bool NKHTTPClient::init() {
    assertion(
        false,
        format("%s Failed to call designated initializer. Invoke `initWithBaseURL:` instead.", className().c_str()),
        "NKHTTPClient.cpp");
    return false;
}

bool NKHTTPClient::initWithBaseURL(const std::string& baseURL) {
    auto parsed = URL::parse(baseURL);
    // A base that does not parse or has no scheme is refused before any member is changed.
    if (!parsed || parsed->scheme().empty()) return false;
    _baseURL = baseURL;
    if (!parsed->path().empty() && _baseURL.back() != '/' && !parsed->hasQuery() && !parsed->hasFragment())
        _baseURL += "/";
    _stringEncoding = kUTF8StringEncoding;
    _parameterEncoding = NKHTTPClientParameterEncoding::FormURLParameterEncoding;
    _registeredHTTPOperationClassNames.clear();
    _defaultHeaders.clear();

    std::string languages;
    auto preferred = Locale::preferredLanguages();
    for (std::size_t i = 0; i < preferred.size(); ++i) {
        // The weight falls by 0.1 per language: 1, 0.9, 0.8 and so on. The check after appending
        // ends the list at the sixth language, with weight 0.5, so a long list of preferences
        // never reaches zero, which in this header means "not acceptable".
        float q = 1.0f - 0.1f * static_cast<float>(i);
        if (!languages.empty()) languages += ", ";
        languages += format("%s;q=%0.1g", preferred[i].c_str(), q);
        if (q <= 0.5f) break;
    }
    // Without preferred languages the text is empty, and setDefaultHeader then leaves the header
    // out.
    setDefaultHeader("Accept-Language", languages);

    Ref<Bundle> bundle = Bundle::mainBundle();
    std::string name = bundle->objectForInfoDictionaryKey("CFBundleExecutable").stringValue();
    // The bundle identifier names the program when its property list gives no executable name.
    if (name.empty()) name = bundle->bundleIdentifier().value_or("");
    std::string version = bundle->objectForInfoDictionaryKey("CFBundleVersion").stringValue();
    double scale = Screen::mainScreen()->scale();
    // A scale that is not positive is sent as 1.00.
    setDefaultHeader("User-Agent", format("%s/%s (%s; iOS %s; Scale/%0.2f)", name.c_str(), version.c_str(),
                                          Device::current()->model().c_str(),
                                          Device::current()->systemVersion().c_str(), scale > 0 ? scale : 1.0));
    _operationQueue = make<OperationQueue>();
    _operationQueue->setMaxConcurrentOperationCount(OperationQueue::kDefaultMaxConcurrentOperationCount);
    registerForCoding();
    return true;
}

bool NKHTTPClient::registerHTTPOperationClass(const NKOperationClass* operationClass) {
    // isSubclassOf counts a class as its own subclass, so the base operation class can be
    // registered too. As it accepts any request, it would then hide the classes registered before
    // it.
    if (!operationClass || !operationClass->isSubclassOf(NKHTTPRequestOperation::operationClass())) return false;
    // Taking the name out first keeps it in the list just once, and registering a class again
    // moves it back to the front.
    unregisterHTTPOperationClass(operationClass);
    // Names are kept instead of pointers so that the list can be archived; NKOperationClass::named
    // turns them back into classes when an operation is made.
    _registeredHTTPOperationClassNames.insert(_registeredHTTPOperationClassNames.begin(), operationClass->name());
    return true;
}

void NKHTTPClient::unregisterHTTPOperationClass(const NKOperationClass* operationClass) {
    if (!operationClass) return;
    auto& names = _registeredHTTPOperationClassNames;
    names.erase(std::remove(names.begin(), names.end(), operationClass->name()), names.end());
}

std::optional<std::string> NKHTTPClient::defaultValueForHeader(const std::string& header) const {
    auto it = _defaultHeaders.find(header);
    if (it == _defaultHeaders.end()) return std::nullopt;
    return it->second;
}

void NKHTTPClient::setDefaultHeader(const std::string& header, const std::string& value) {
    if (value.empty())
        _defaultHeaders.erase(header);
    else
        _defaultHeaders[header] = value;
}

void NKHTTPClient::setAuthorizationHeaderWithUsername(const std::string& username, const std::string& password) {
    // "user" and "pass" give "Basic dXNlcjpwYXNz". The server splits the decoded text at its first
    // colon, so the user name must not contain one, while the password may.
    setDefaultHeader("Authorization", "Basic " + base64Encode(username + ":" + password));
}

void NKHTTPClient::setAuthorizationHeaderWithToken(const std::string& token) {
    setDefaultHeader("Authorization", "Token token=\"" + token + "\"");
}

void NKHTTPClient::clearAuthorizationHeader() { _defaultHeaders.erase("Authorization"); }

// Resolves the path against the base URL, adds the default headers, then places the parameters in
// the URL or the body, depending on the method. Missing parameters and an empty dictionary differ:
// without parameters the request returns early with neither query nor body, while an empty
// dictionary still adds a bare "?" to a GET and a Content-Type to a POST.
Ref<URLRequest> NKHTTPClient::requestWithMethod(const std::string& method, const std::string& path,
                                                const std::optional<Value::Dictionary>& parameters,
                                                std::optional<Error>* error) {
    auto url = resolveURL(_baseURL, path);
    if (!url) {
        Error e = urlError(kURLErrorBadURL, "bad URL", _baseURL + path);
        if (error) *error = e;
        return {};
    }
    Ref<URLRequest> request(URLRequest::requestWithURL(*url));
    request->setHTTPMethod(method);
    // The full set goes on first and credentials are taken off this one request afterwards, so the
    // client's own headers stay whole for the next one.
    request->setAllHTTPHeaderFields(_defaultHeaders);
    // A path may name another server ("http://other/x", "//other/x"), as a
    // path taken from a reply can: the client's credentials are for its own.
    if (!isBaseOrigin(*url))
        for (const char* field : {"Authorization", "Proxy-Authorization", "Cookie"})
            request->removeValueForHTTPHeaderField(field);
    if (!parameters) return request;

    // The comparison is exact, so methods must be given in capitals: "get" would send its
    // parameters in the body.
    if (method == "GET" || method == "HEAD" || method == "DELETE") {
        std::string query = NKEncodedQueryString(*parameters, _stringEncoding);
        // A path that already has a query is extended: "search?q=a" with page 2 ends in
        // "search?q=a&page=2". The test looks at the path as given, not at the resolved URL.
        request->setURL(*url + (path.find('?') == std::string::npos ? "?" : "&") + query);
        return request;
    }
    const std::string charset = ianaCharsetNameForStringEncoding(_stringEncoding);
    std::optional<Data> body;
    // A case that cannot write the parameters leaves the body unset, and the check after the
    // switch turns that into an error. A new encoding has to follow the same rule.
    switch (_parameterEncoding) {
        case NKHTTPClientParameterEncoding::FormURLParameterEncoding:
            request->setValue("application/x-www-form-urlencoded; charset=" + charset, "Content-Type");
            body = encodeString(NKEncodedQueryString(*parameters, _stringEncoding), _stringEncoding);
            break;
        case NKHTTPClientParameterEncoding::JSONParameterEncoding:
            request->setValue("application/json; charset=" + charset, "Content-Type");
            if (auto text = jsonWrite(Value(*parameters))) body = dataFromString(*text);
            break;
        case NKHTTPClientParameterEncoding::PropertyListParameterEncoding:
            request->setValue("application/x-plist; charset=" + charset, "Content-Type");
            body = propertyListData(Value(*parameters), PropertyListFormat::XML);
            break;
    }
    if (!body) {
        // One error code serves all the parameter encodings, so a caller cannot tell from it which
        // one failed.
        Error e(kNKCocoaErrorDomain, kNKPropertyListReadCorruptError,
                "The parameters could not be written in the client's parameter encoding.");
        log("%s %s: %s", className().c_str(), "requestWithMethod:path:parameters:", e.description().c_str());
        if (error) *error = e;
        return {};
    }
    request->setHTTPBody(std::move(body));
    return request;
}

Ref<URLRequest> NKHTTPClient::multipartFormRequestWithMethod(
    const std::string& method, const std::string& path, const std::optional<Value::Dictionary>& parameters,
    const std::function<void(NKStreamingMultipartFormData*)>& constructingBody) {
    // Built without the parameters, which would otherwise land in the query or in a body of
    // another type; they are added below as parts of the form.
    Ref<URLRequest> request = requestWithMethod(method, path, std::nullopt);
    if (!request) return {};
    Ref<NKStreamingMultipartFormData> form = make<NKStreamingMultipartFormData>(
        [&](NKStreamingMultipartFormData& f) { return f.initWithURLRequest(request, _stringEncoding); });
    if (parameters) {
        for (const auto& pair : NKFlattenedQueryPairs(Value(), Value(*parameters))) {
            const Value& v = pair->value();
            // Binary values go in unchanged and null becomes an empty part. Other values go in as
            // text in the client's string encoding, or in their stored bytes when that encoding
            // cannot hold them.
            Data data = v.isData()   ? v.data()
                        : v.isNull() ? Data()
                                     : encodeString(v.stringValue(v.description()), _stringEncoding)
                                           .value_or(dataFromString(v.stringValue(v.description())));
            form->appendPartWithFormData(data, pair->field().stringValue());
        }
    }
    // Called after the parameters have been added, so the caller's own parts are appended behind
    // them.
    if (constructingBody) constructingBody(form);
    return form->requestByFinalizingMultipartFormData();
}

Ref<NKHTTPRequestOperation> NKHTTPClient::HTTPRequestOperationWithRequest(URLRequest* request, Success success,
                                                                          Failure failure) {
    // Asks the registered classes in list order, newest first, and takes the first that accepts
    // the request. If none does, the base operation class handles it.
    const NKOperationClass* chosen = nullptr;
    for (const auto& name : _registeredHTTPOperationClassNames) {
        const NKOperationClass* c = NKOperationClass::named(name);
        // An archived list can name a class this process has not created; such a name is passed
        // over.
        if (c && c->canProcessRequest(request)) {
            chosen = c;
            break;
        }
    }
    if (!chosen) chosen = NKHTTPRequestOperation::operationClass();
    Ref<NKHTTPRequestOperation> op = chosen->makeOperation();
    if (!op->initWithRequest(request)) return {};
    op->setCompletionBlockWithAnySuccess(std::move(success), std::move(failure));
    // The origin is checked on the request itself, since callers may pass one that
    // requestWithMethod did not build.
    if (isBaseOrigin(request->url())) op->setCredential(_defaultCredential);
    op->setMaximumInMemoryResponseLength(_maximumInMemoryResponseLength);
    op->setSSLPinningMode(_defaultSSLPinningMode);
    op->setAllowsInvalidSSLCertificate(_allowsInvalidSSLCertificate);
    return op;
}

bool NKHTTPClient::isBaseOrigin(const std::string& url) const { return isSameOrigin(_baseURL, url); }

void NKHTTPClient::enqueueHTTPRequestOperation(NKHTTPRequestOperation* operation) {
    _operationQueue->addOperation(operation);
}

void NKHTTPClient::cancelAllHTTPOperationsWithMethod(const std::optional<std::string>& method,
                                                     const std::string& path) {
    // Building a request resolves the path just as for a real one. GET serves only to get that URL
    // when no method is given; in that case operations of any method match.
    Ref<URLRequest> built = requestWithMethod(method.value_or("GET"), path, std::nullopt);
    if (!built) return;
    auto builtURL = URL::parse(built->url());
    std::string builtPath = builtURL ? builtURL->path() : "";
    for (const auto& op : _operationQueue->operations()) {
        // The queue also holds the block operations that close batches; they have no request and
        // are left to run.
        auto* http = dynamic_cast<NKHTTPRequestOperation*>(op.get());
        if (!http) continue;
        Ref<URLRequest> r = http->request();
        if (method && r->httpMethod() != *method) continue;
        auto url = URL::parse(r->url());
        // Only the paths are compared, so cancelling "items" also cancels a request for
        // "items?page=2", and one for the same path on another host.
        if (url && url->path() == builtPath) http->cancel();
    }
}

void NKHTTPClient::enqueueBatchOfHTTPRequestOperationsWithRequests(const std::vector<Ref<URLRequest>>& requests,
                                                                   BatchProgress progress, BatchCompletion completion) {
    std::vector<Ref<NKHTTPRequestOperation>> operations;
    // A request for which no operation can be made is left out, so the total passed to progress
    // may be smaller than the number of requests.
    for (const auto& r : requests)
        if (Ref<NKHTTPRequestOperation> op = HTTPRequestOperationWithRequest(r, nullptr, nullptr))
            operations.push_back(op);
    enqueueBatchOfHTTPRequestOperations(operations, std::move(progress), std::move(completion));
}

// Two mechanisms decide when the batch is over. The batch operation depends on the others, so its
// block runs once they have finished; the group counts their completion blocks and progress calls.
// The completion is posted to the main queue only when both are done.
void NKHTTPClient::enqueueBatchOfHTTPRequestOperations(const std::vector<Ref<NKHTTPRequestOperation>>& operations,
                                                       BatchProgress progress, BatchCompletion completion) {
    Ref<DispatchGroup> group(DispatchGroup::group());
    Ref<BlockOperation> batch(BlockOperation::blockOperationWithBlock([group, completion, operations] {
        // An operation's completion block may run after the operation already counts as finished,
        // so some can be outstanding when this block starts. The group waits for those.
        group->notify(DispatchQueue::main(), [completion, operations] {
            if (completion) completion(operations);
        });
    }));
    for (const auto& op : operations) {
        // Wrapped, not replaced, so handlers set earlier still run. The group covers the call of
        // this block, but not work that the block itself posts to a queue.
        std::function<void()> original = op->completionBlock();
        // A plain pointer is enough, because the captured vector keeps the operations alive for as
        // long as the block exists.
        NKHTTPRequestOperation* raw = op.get();
        op->setCompletionBlock([group, original, progress, operations, raw] {
            DispatchQueue* queue = raw->successCallbackQueue() ? raw->successCallbackQueue() : DispatchQueue::main();
            group->async(queue, [original, progress, operations] {
                if (original) original();
                // Counted afresh on each call, so operations that finish close together can report
                // the same number: three of them may give 2, 3, 3 instead of 1, 2, 3.
                std::size_t finished = 0;
                for (const auto& o : operations)
                    if (o->isFinished()) ++finished;
                if (progress) progress(finished, operations.size());
            });
            // Has to follow the async call, which has joined the group by then. Leaving first
            // could empty the group and let the completion overtake the last progress call.
            group->leave();
        });
        // Done before anything is queued, since an operation must not leave a group it has not
        // entered.
        group->enter();
        batch->addDependency(op);
    }
    // Queued only when all blocks and dependencies are in place. With no operations the batch runs
    // at once, and completion gets an empty list.
    for (const auto& op : operations) _operationQueue->addOperation(op);
    _operationQueue->addOperation(batch);
}

void NKHTTPClient::enqueue(const std::string& method, const std::string& path,
                           const std::optional<Value::Dictionary>& parameters, Success success, Failure failure) {
    std::optional<Error> error;
    Ref<URLRequest> request = requestWithMethod(method, path, parameters, &error);
    if (!request) {
        if (failure) {
            Error e = error.value_or(urlError(kURLErrorBadURL, "bad URL", path));
            // A request that could not be built is reported on the main queue and not from inside
            // this call. The operation is null here, so failure handlers must not count on having
            // one.
            DispatchQueue::main()->async([failure, e] { failure(nullptr, e); });
        }
        return;
    }
    enqueueHTTPRequestOperation(HTTPRequestOperationWithRequest(request, std::move(success), std::move(failure)));
}

void NKHTTPClient::getPath(const std::string& path, const std::optional<Value::Dictionary>& parameters, Success success,
                           Failure failure) {
    enqueue("GET", path, parameters, std::move(success), std::move(failure));
}
void NKHTTPClient::postPath(const std::string& path, const std::optional<Value::Dictionary>& parameters,
                            Success success, Failure failure) {
    enqueue("POST", path, parameters, std::move(success), std::move(failure));
}
void NKHTTPClient::putPath(const std::string& path, const std::optional<Value::Dictionary>& parameters, Success success,
                           Failure failure) {
    enqueue("PUT", path, parameters, std::move(success), std::move(failure));
}
// requestWithMethod treats DELETE like GET, so the parameters go into the query string and not
// into a body.
void NKHTTPClient::deletePath(const std::string& path, const std::optional<Value::Dictionary>& parameters,
                              Success success, Failure failure) {
    enqueue("DELETE", path, parameters, std::move(success), std::move(failure));
}
// As with POST and PUT, the parameters travel in the body, in the client's parameter encoding.
void NKHTTPClient::patchPath(const std::string& path, const std::optional<Value::Dictionary>& parameters,
                             Success success, Failure failure) {
    enqueue("PATCH", path, parameters, std::move(success), std::move(failure));
}

// ---- Archiving, copying, description

void NKHTTPClient::encodeWithCoder(KeyedArchiver& coder) const {
    // The credential, pinning mode, certificate setting, memory limit and queued operations are
    // not archived; a restored client starts with the defaults for them. The default headers are
    // written in full, Authorization included.
    coder.encodeValue(_baseURL, "baseURL");
    coder.encodeValue(_stringEncoding, "stringEncoding");
    // The enum's numbers are part of the archive format, so existing ones must keep their meaning,
    // and a new one also needs the range check in registerForCoding widened.
    coder.encodeValue(static_cast<std::int64_t>(_parameterEncoding), "parameterEncoding");
    coder.encodeValue(jsonData(_registeredHTTPOperationClassNames), "registeredHTTPOperationClassNames");
    coder.encodeValue(jsonData(_defaultHeaders), "defaultHeaders");
}

void NKHTTPClient::registerForCoding() {
    static std::once_flag once;
    // initWithBaseURL calls this for each client, but the class is registered only once. A program
    // that unarchives a client before making one has to call registerForCoding itself.
    std::call_once(once, [] {
        registerCodingClass("NKHTTPClient", [](KeyedUnarchiver& c) -> Ref<Object> {
            // The normal initialiser runs first, to refuse a bad base URL and to create the queue;
            // the archived values then replace what it set.
            Ref<NKHTTPClient> client = make<NKHTTPClient>(
                [&](NKHTTPClient& o) { return o.initWithBaseURL(c.decodeValue("baseURL").stringValue()); });
            if (!client) return {};
            client->_stringEncoding = static_cast<std::uint64_t>(c.decodeValue("stringEncoding").integerValue(4));
            auto encoding = c.decodeValue("parameterEncoding").integerValue(0);
            // A number outside the enum is ignored, which leaves the form encoding set by the
            // initialiser.
            if (encoding >= 0 && encoding <= 2)
                client->_parameterEncoding = static_cast<NKHTTPClientParameterEncoding>(encoding);
            client->_registeredHTTPOperationClassNames.clear();
            // Only names are restored. They are looked up when an operation is made, so the
            // classes need not exist yet.
            if (auto names = jsonParse(c.decodeValue("registeredHTTPOperationClassNames").data()))
                for (const auto& n : names->arrayValue())
                    client->_registeredHTTPOperationClassNames.push_back(n.stringValue());
            // The headers set by the initialiser are dropped first; otherwise one that the
            // archived client had removed would come back.
            client->_defaultHeaders.clear();
            if (auto headers = jsonParse(c.decodeValue("defaultHeaders").data()))
                for (const auto& [k, v] : headers->dictionaryValue()) client->_defaultHeaders[k] = v.stringValue();
            return Ref<Object>(client.get());
        });
    });
}

// The copy gets a queue of its own and none of the queued operations. The credential, pinning
// mode, certificate setting and memory limit are not carried over and start at their defaults. The
// caller takes over the returned reference.
Object* NKHTTPClient::copy() const {
    Ref<NKHTTPClient> c = make<NKHTTPClient>([&](NKHTTPClient& o) { return o.initWithBaseURL(_baseURL); });
    c->_stringEncoding = _stringEncoding;
    c->_parameterEncoding = _parameterEncoding;
    c->_registeredHTTPOperationClassNames = _registeredHTTPOperationClassNames;
    c->_defaultHeaders = _defaultHeaders;
    return c.leak();
}

std::string NKHTTPClient::description() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    std::string headers = "{";
    // Header names are compared without regard to case, so "authorization" is hidden as well.
    for (const auto& [k, v] : _defaultHeaders) {
        // The credentials stay out of logs.
        headers +=
            "\n    \"" + k + "\" = \"" + (strcasecmp(k.c_str(), "Authorization") == 0 ? "<redacted>" : v) + "\";";
    }
    headers += "\n}";
    std::string names = "(";
    for (std::size_t i = 0; i < _registeredHTTPOperationClassNames.size(); ++i)
        names += (i ? ", " : "") + _registeredHTTPOperationClassNames[i];
    names += ")";
    return platform::format("<%s: %s", className().c_str(), address) + ", baseURL: " + _baseURL +
           ", defaultHeaders: " + headers + ", registeredOperationClasses: " + names +
           ", operationQueue: " + _operationQueue->description() + ">";
}
