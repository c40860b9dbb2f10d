/*
 * Builds URL requests, replies and cached replies, and supplies the URL, charset and error helpers
 * they rest on. Header fields sit in a map ordered without regard to case, and the typed getters
 * of a reply parse them afresh on each call. Charset names become encoding numbers, which then
 * select the conversion of bytes to and from UTF-8. Requests and replies can be archived with
 * their headers packed as JSON; initialising either kind registers the decoders of both, once per
 * process.
 */
#include "platform/net/URLRequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>

#include "platform/foundation/JSON.h"
#include "platform/foundation/UTF16.h"

namespace platform {

namespace {

// Taking each character as unsigned char matters: tolower is undefined for negative values, which
// a plain char above 0x7F can be.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string trimHeaderValue(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n");
    // Text that is all whitespace ends here, so the search from the end below always finds a
    // character.
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::optional<std::string> headerValue(const HTTPHeaders& headers, const std::string& field) {
    auto it = headers.find(field);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

// Headers as a dictionary value, for archives.
Data headersData(const HTTPHeaders& headers) {
    // Goes through JSON so that the archive holds a single data value; headersFromData is the
    // inverse, and the two must change together. If writing fails, "{}" is stored and reads back
    // as no headers.
    Value::Dictionary d;
    for (const auto& [k, v] : headers) d[k] = v;
    return dataFromString(jsonWrite(Value(d)).value_or("{}"));
}

HTTPHeaders headersFromData(const Data& data) {
    HTTPHeaders headers;
    // Data that does not parse leaves the map empty, so a damaged header block costs the headers
    // but not the whole object.
    if (auto v = jsonParse(data))
        for (const auto& [k, item] : v->dictionaryValue()) headers[k] = item.stringValue();
    return headers;
}

}  // namespace

std::optional<std::string> resolveURL(const std::string& base, const std::string& reference) {
    CURLU* u = curl_url();
    // A null handle means curl could not allocate one.
    if (!u) return std::nullopt;
    std::optional<std::string> out;
    char* text = nullptr;
    if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        (reference.empty() || curl_url_set(u, CURLUPART_URL, reference.c_str(), 0) == CURLUE_OK) &&
        curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK) {
        out = text;
    }
    // The text belongs to curl and has been copied into the result by now. It is still null if a
    // step failed, which curl_free accepts.
    curl_free(text);
    curl_url_cleanup(u);
    return out;
}

std::string originOfURL(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return {};
    std::string origin;
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    // The same parser the transfer uses, so that the host compared is the
    // host connected to, however oddly the URL is written.
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && *host)
        origin = lower(scheme) + "://" + lower(host) + ":" + port;
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(u);
    return origin;
}

bool isSameOrigin(const std::string& a, const std::string& b) {
    const std::string origin = originOfURL(a);
    // Without the empty check, two URLs that both fail to parse would count as the same origin.
    return !origin.empty() && origin == originOfURL(b);
}

Error urlError(std::int64_t code, const std::string& description, const std::string& url,
               Value::Dictionary moreDetails) {
    Value::Dictionary details = std::move(moreDetails);
    // Written after the caller's details are taken over, so the description and URL given here
    // replace entries under the same keys.
    details[kLocalizedDescriptionKey] = description;
    if (!url.empty()) {
        details[kURLErrorFailingURLErrorKey] = url;
        details[kURLErrorFailingURLStringErrorKey] = url;
    }
    return Error(kURLErrorDomain, code, std::move(details));
}

// Orders by lower-cased bytes, so "Content-Type" and "content-type" are one key in the map.
// Assigning to an existing key replaces the value but keeps the spelling that was inserted first.
bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) < std::tolower(y);
    });
}

std::uint64_t stringEncodingForIANACharsetName(const std::string& name) {
    std::string n = lower(trimHeaderValue(name));
    // Removes one pair of surrounding quotes. The length check keeps a lone quote mark, which is
    // both front and back, from being taken for a pair.
    if (n.size() >= 2 && n.front() == '"' && n.back() == '"') n = n.substr(1, n.size() - 2);
    if (n == "utf-8" || n == "utf8") return kUTF8StringEncoding;
    if (n == "iso-8859-1" || n == "latin1" || n == "iso_8859-1" || n == "l1") return kISOLatin1StringEncoding;
    if (n == "us-ascii" || n == "ascii") return kASCIIStringEncoding;
    if (n == "utf-16") return kUTF16StringEncoding;
    return 0;
}

// Gives one fixed name per encoding, so a round trip normalises aliases: "latin1" becomes
// kISOLatin1StringEncoding and comes back as "iso-8859-1".
std::string ianaCharsetNameForStringEncoding(std::uint64_t encoding) {
    switch (encoding) {
        case kUTF8StringEncoding: return "utf-8";
        case kISOLatin1StringEncoding: return "iso-8859-1";
        case kASCIIStringEncoding: return "us-ascii";
        case kUTF16StringEncoding: return "utf-16";
        default: return {};
    }
}

std::optional<std::string> decodeString(const Data& bytes, std::uint64_t encoding) {
    switch (encoding) {
        case kUTF8StringEncoding: {
            std::string s = stringFromData(bytes);
            if (!isValidUTF8(s)) return std::nullopt;
            return s;
        }
        case kASCIIStringEncoding:
            for (auto b : bytes)
                if (b >= 0x80) return std::nullopt;
            return stringFromData(bytes);
        case kISOLatin1StringEncoding: {
            std::string s;
            s.reserve(bytes.size());
            for (auto b : bytes) {
                // Latin-1 bytes equal their code points, so each byte has a character and this
                // case cannot fail. Those from 0x80 up take two bytes in UTF-8: 0xE9 becomes 0xC3
                // (0xC0 | 3) and 0xA9 (0x80 | 0x29).
                if (b < 0x80) {
                    s.push_back(static_cast<char>(b));
                } else {
                    s.push_back(static_cast<char>(0xC0 | (b >> 6)));
                    s.push_back(static_cast<char>(0x80 | (b & 0x3F)));
                }
            }
            return s;
        }
        case kUTF16StringEncoding: {
            // An even length is also what lets the loop below read bytes[i + 1] without running
            // past the end.
            if (bytes.size() % 2) return std::nullopt;
            std::size_t i = 0;
            // Little-endian is assumed unless a byte order mark says otherwise. A mark is skipped
            // by starting at 2, so it does not appear in the text: FE FF 00 41 decodes to "A".
            bool little = true;
            if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF)
                little = false, i = 2;
            else if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE)
                i = 2;
            std::u16string u;
            for (; i < bytes.size(); i += 2)
                u.push_back(little ? static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8))
                                   : static_cast<char16_t>((bytes[i] << 8) | bytes[i + 1]));
            std::string s = fromUTF16(u);
            if (!isValidUTF8(s)) return std::nullopt;
            return s;
        }
        default: return std::nullopt;
    }
}

std::optional<Data> encodeString(const std::string& utf8, std::uint64_t encoding) {
    // Checked once for every encoding, so the cases below can rely on well-formed input.
    if (!isValidUTF8(utf8)) return std::nullopt;
    switch (encoding) {
        case kUTF8StringEncoding: return dataFromString(utf8);
        case kASCIIStringEncoding:
            for (unsigned char c : utf8)
                if (c >= 0x80) return std::nullopt;
            return dataFromString(utf8);
        case kISOLatin1StringEncoding: {
            Data out;
            for (char16_t c : toUTF16(utf8)) {
                // A character beyond U+FFFF arrives as two surrogates, both above 0xFF, so it is
                // refused here as well.
                if (c > 0xFF) return std::nullopt;
                out.push_back(static_cast<std::uint8_t>(c));
            }
            return out;
        }
        default: return std::nullopt;
    }
}

// ---- URLRequest

namespace {

void registerCodingOnce() {
    // Both initWithURL methods come through here, possibly from several threads; the flag lets one
    // of them register while the others wait for it to finish.
    static std::once_flag once;
    std::call_once(once, [] {
        URLRequest::registerForCoding();
        URLResponse::registerForCoding();
    });
}

}  // namespace

URLRequest* URLRequest::requestWithURL(const std::string& url) {
    return makeAutoreleased<URLRequest>([&](URLRequest& r) { return r.initWithURL(url); });
}

bool URLRequest::initWithURL(const std::string& url) {
    _url = url;
    registerCodingOnce();
    return true;
}

std::optional<std::string> URLRequest::valueForHTTPHeaderField(const std::string& field) const {
    return headerValue(_headers, field);
}

// Joins to an existing value with a comma, so "a" then "b" gives "a,b", whereas setValue replaces
// it. The lookup ignores case, so a field added under another spelling extends the same entry.
void URLRequest::addValue(const std::string& value, const std::string& field) {
    auto it = _headers.find(field);
    if (it == _headers.end())
        _headers[field] = value;
    else
        it->second += "," + value;
}

void URLRequest::setHTTPBody(std::optional<Data> body) {
    _body = std::move(body);
    // Clearing the body with nothing leaves a stream in place; just a real body, even an empty
    // one, displaces it. setHTTPBodyStream mirrors this, so a request never holds both through its
    // setters.
    if (_body) _bodyStream = nullptr;
}

void URLRequest::setHTTPBodyStream(InputStream* stream) {
    _bodyStream = stream;
    if (stream) _body.reset();
}

// Copies field by field, so a new member has to be added here, in isEqual and, if it should be
// archived, in the coder pair. The caller receives the reference that leak() gives up.
Object* URLRequest::copy() const {
    auto r = make<URLRequest>();
    r->_url = _url;
    r->_method = _method;
    r->_headers = _headers;
    r->_body = _body;
    r->_bodyStream = _bodyStream;
    r->_timeout = _timeout;
    r->_cachePolicy = _cachePolicy;
    return r.leak();
}

bool URLRequest::isEqual(const Object* other) const {
    // The cast yields null both for a null argument and for another class, and either counts as
    // unequal. Bodies compare by content, streams by identity.
    auto* o = dynamic_cast<const URLRequest*>(other);
    if (!o) return false;
    return o == this ||
           (o->_url == _url && o->_method == _method && o->_headers == _headers && o->_body == _body &&
            o->_bodyStream.get() == _bodyStream.get() && o->_timeout == _timeout && o->_cachePolicy == _cachePolicy);
}

std::string URLRequest::description() const {
    // Holds just the fixed prefix and the pointer; method and URL are appended as strings, so
    // their length is not limited by the buffer.
    char buf[64];
    std::snprintf(buf, sizeof buf, "<URLRequest: %p> { ", static_cast<const void*>(this));
    return buf + _method + " " + _url + " }";
}

// The body stream is not archived, so a request that had one comes back without any body.
void URLRequest::encodeWithCoder(KeyedArchiver& coder) const {
    coder.encodeValue(_url, "URL");
    coder.encodeValue(_method, "method");
    coder.encodeValue(headersData(_headers), "headers");
    // Written only when present, so that decoding can tell no body from an empty one by whether
    // the key exists.
    if (_body) coder.encodeValue(*_body, "body");
    coder.encodeValue(_timeout, "timeout");
    coder.encodeValue(static_cast<std::int64_t>(_cachePolicy), "cachePolicy");
}

void URLRequest::registerForCoding() {
    // The name must equal what classNameForCoder returns, and the keys those of encodeWithCoder,
    // or stored requests are no longer found or read.
    registerCodingClass("NSURLRequest", [](KeyedUnarchiver& c) -> Ref<Object> {
        Value url = c.decodeValue("URL");
        // A request without a URL string is rejected whole; the other fields fall back to defaults
        // such as "GET" and 60 seconds.
        if (!url.isString()) return {};
        Ref<URLRequest> r = make<URLRequest>([&](URLRequest& o) { return o.initWithURL(url.string()); });
        r->_method = c.decodeValue("method").stringValue("GET");
        r->_headers = headersFromData(c.decodeValue("headers").data());
        if (c.containsValueForKey("body")) r->_body = c.decodeValue("body").data();
        r->_timeout = c.decodeValue("timeout").realValue(60);
        auto policy = c.decodeValue("cachePolicy").integerValue(0);
        // The range check comes before the cast, so an unknown number such as 7 leaves the default
        // policy. A policy added to the enum needs this bound raised.
        if (policy >= 0 && policy <= 4) r->_cachePolicy = static_cast<URLRequestCachePolicy>(policy);
        return r;
    });
}

// ---- URLResponse

bool URLResponse::initWithURL(const std::string& url, int statusCode, HTTPHeaders headers, bool http) {
    _url = url;
    // A status passed for a non-HTTP reply is dropped, which keeps the rule that such a reply
    // reports 0.
    _status = http ? statusCode : 0;
    _headers = std::move(headers);
    _http = http;
    registerCodingOnce();
    return true;
}

std::optional<std::string> URLResponse::valueForHTTPHeaderField(const std::string& field) const {
    return headerValue(_headers, field);
}

std::optional<std::string> URLResponse::mimeType() const {
    auto type = headerValue(_headers, "Content-Type");
    if (!type) return std::nullopt;
    // With no semicolon, find returns npos and substr takes the whole value. "Text/HTML;
    // charset=utf-8" gives "text/html".
    std::string t = lower(trimHeaderValue(type->substr(0, type->find(';'))));
    if (t.empty()) return std::nullopt;
    return t;
}

std::optional<std::string> URLResponse::textEncodingName() const {
    auto type = headerValue(_headers, "Content-Type");
    if (!type) return std::nullopt;
    std::size_t at = 0;
    // Walks the parameters after each semicolon. For text/html; charset="UTF-8" the first piece
    // trims to charset="UTF-8", is split at the equals sign, loses its quotes and gives utf-8. An
    // empty charset value is passed over and the search goes on.
    while ((at = type->find(';', at)) != std::string::npos) {
        ++at;
        // When no semicolon follows, the count computed from npos is still huge and substr cuts it
        // to the end. After a trailing semicolon, at equals the length, which substr accepts with
        // an empty result.
        std::string param = trimHeaderValue(type->substr(at, type->find(';', at) - at));
        auto eq = param.find('=');
        if (eq != std::string::npos && lower(trimHeaderValue(param.substr(0, eq))) == "charset") {
            std::string v = trimHeaderValue(param.substr(eq + 1));
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            if (!v.empty()) return lower(v);
        }
    }
    return std::nullopt;
}

std::int64_t URLResponse::expectedContentLength() const {
    auto v = headerValue(_headers, "Content-Length");
    if (!v) return -1;
    // stoll throws both for text that does not start with a number and for one too large for long
    // long; either becomes -1, as does a negative length.
    try {
        std::size_t used = 0;
        long long n = std::stoll(*v, &used);
        return n >= 0 ? n : -1;
    } catch (...) {
        return -1;
    }
}

std::string URLResponse::description() const {
    char buf[96];
    std::snprintf(buf, sizeof buf, "<URLResponse: %p> { URL: ", static_cast<const void*>(this));
    return buf + _url + " } { Status Code: " + std::to_string(_status) + " }";
}

void URLResponse::encodeWithCoder(KeyedArchiver& coder) const {
    coder.encodeValue(_url, "URL");
    coder.encodeValue(_status, "statusCode");
    // Stored apart from the status, because the decoder takes a missing flag to mean HTTP.
    coder.encodeValue(_http, "isHTTP");
    coder.encodeValue(headersData(_headers), "headers");
}

void URLResponse::registerForCoding() {
    registerCodingClass("NSHTTPURLResponse", [](KeyedUnarchiver& c) -> Ref<Object> {
        Value url = c.decodeValue("URL");
        if (!url.isString()) return {};
        int status = c.decodeValue("statusCode").intValue();
        bool http = c.decodeValue("isHTTP").boolValue(true);
        HTTPHeaders headers = headersFromData(c.decodeValue("headers").data());
        // Goes through initWithURL, so a decoded reply gets the same status rule as a new one.
        return make<URLResponse>([&](URLResponse& r) { return r.initWithURL(url.string(), status, headers, http); });
    });
}

// ---- CachedURLResponse

bool CachedURLResponse::initWithResponse(URLResponse* response, Data data) {
    // Refusing null before anything is stored means a successful init leaves response() non-null.
    if (!response) return false;
    _response = response;
    _data = std::move(data);
    return true;
}

}  // namespace platform
