/*
 * Builds a multipart/form-data request body that is produced while it is being sent, instead of
 * being assembled in memory. The form object collects parts in a body stream and, when finalized,
 * attaches that stream to its own copy of the request with the total length announced. The stream
 * reads its parts in order, and each part steps through its boundary, headers, body and closing
 * boundary. The first and last part must be marked before lengths are computed or bytes are read,
 * because the marks change the bytes a part produces.
 */
#include "NKStreamingMultipartFormData.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "NKHTTPRequestOperation.h"
#include "platform/foundation/URL.h"

using namespace platform;

std::string NKCreateMultipartFormBoundary() {
    std::random_device device;
    // Two 32-bit draws fill 64 bits, printed as 16 zero-padded digits plus the terminator, hence
    // 17 chars: 0xab gives "Boundary+00000000000000ab". The boundary must not occur inside a part,
    // and this many random bits make that improbable.
    std::uint64_t bits = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
    return std::string("Boundary+") + hex;
}

// ---- NKHTTPBodyPart

bool NKHTTPBodyPart::init() {
    transitionToNextPhase();
    return true;
}

bool NKHTTPBodyPart::initWithBody(std::string boundary, std::uint64_t stringEncoding, Headers headers, BodySource body,
                                  std::uint64_t bodyContentLength) {
    _boundary = std::move(boundary);
    _stringEncoding = stringEncoding;
    _headers = std::move(headers);
    _body = std::move(body);
    _bodyContentLength = bodyContentLength;
    return init();
}

NKHTTPBodyPart::~NKHTTPBodyPart() {
    if (_inputStream) _inputStream->close();
}

// The copy starts from the construction values, without the read position or the boundary marks. A
// Data or file body gets a stream of its own, but a body given as an InputStream is the same
// stream object in both parts. The caller takes over the reference that leak() gives up.
Object* NKHTTPBodyPart::copy() const {
    return platform::make<NKHTTPBodyPart>([this](NKHTTPBodyPart& part) {
               return part.initWithBody(_boundary, _stringEncoding, _headers, _body, _bodyContentLength);
           })
        .leak();
}

Data NKHTTPBodyPart::encoded(const std::string& text) const {
    // Text the encoding cannot express goes out as its plain bytes. Lengths and reads both come
    // through here, so they agree either way.
    return encodeString(text, _stringEncoding).value_or(dataFromString(text));
}

// Parts after the first begin with a line break that ends the previous part's body. With a
// 25-character boundary, a two-byte line break and one byte per character, the first part's line
// takes 29 bytes and the others 31.
Data NKHTTPBodyPart::encapsulationBoundary() const {
    return encoded(_hasInitialBoundary ? "--" + _boundary + kNKMultipartCRLF
                                       : std::string(kNKMultipartCRLF) + "--" + _boundary + kNKMultipartCRLF);
}

Data NKHTTPBodyPart::finalBoundary() const {
    return _hasFinalBoundary ? encoded(std::string(kNKMultipartCRLF) + "--" + _boundary + "--" + kNKMultipartCRLF)
                             : Data();
}

std::string NKHTTPBodyPart::stringForHeaders() const {
    std::string out;
    for (const auto& [name, value] : _headers) out += name + ": " + value + kNKMultipartCRLF;
    // The extra line break is the blank line that separates headers from body; it is there even
    // without headers.
    return out + kNKMultipartCRLF;
}

// Uses the same builders as read(), so the announced size matches the bytes sent. The boundary
// marks must be final before this is called.
std::uint64_t NKHTTPBodyPart::contentLength() const {
    return encapsulationBoundary().size() + encoded(stringForHeaders()).size() + _bodyContentLength +
           finalBoundary().size();
}

InputStream* NKHTTPBodyPart::inputStream() {
    // Created once and kept: opening, reading, status checks and closing must all meet the same
    // stream object.
    if (!_inputStream) {
        if (auto* data = std::get_if<Data>(&_body))
            _inputStream = make<DataInputStream>(*data);
        else if (auto* path = std::get_if<std::string>(&_body))
            _inputStream = make<FileInputStream>(*path);
        else
            _inputStream = std::get<Ref<InputStream>>(_body);
    }
    return _inputStream.get();
}

bool NKHTTPBodyPart::hasBytesAvailable() {
    // Has to come before the status check: the body stream is already closed in this phase and
    // would end the part before its closing boundary is read. After that phase the closed stream
    // is what marks the part as finished.
    if (_phase == PhaseFinalBoundary) return true;
    switch (inputStream()->streamStatus()) {
        case StreamStatus::NotOpen:
        case StreamStatus::Opening:
        case StreamStatus::Open:
        case StreamStatus::Reading:
        case StreamStatus::Writing: return true;
        default: return false;
    }
}

long NKHTTPBodyPart::readData(const Data& data, std::uint8_t* buffer, std::size_t maxLength) {
    // `data` is rebuilt for each call, so it must have the same content throughout a phase for the
    // offset to fit. With 31 bytes and room for 10 at a time, the calls copy 10, 10, 10 and 1, and
    // the last one moves to the next phase. Empty data moves on at once with 0 bytes.
    std::size_t n = std::min<std::size_t>(data.size() - _phaseReadOffset, maxLength);
    if (n) std::memcpy(buffer, data.data() + _phaseReadOffset, n);
    _phaseReadOffset += n;
    if (_phaseReadOffset >= data.size()) transitionToNextPhase();
    return static_cast<long>(n);
}

// One call can run through several phases, each continuing in the buffer where the last one
// stopped. On an error it returns -1, and bytes already placed in the buffer by this call do not
// count.
long NKHTTPBodyPart::read(std::uint8_t* buffer, std::size_t maxLength) {
    std::size_t total = 0;
    if (_phase == PhaseEncapsulationBoundary) total += readData(encapsulationBoundary(), buffer, maxLength);
    if (_phase == PhaseHeaders && total < maxLength)
        total += readData(encoded(stringForHeaders()), buffer + total, maxLength - total);
    if (_phase == PhaseBody && total < maxLength) {
        InputStream* s = inputStream();
        long n = s->read(buffer + total, maxLength - total);
        auto fail = [&](const std::string& text) {
            Value::Dictionary details{{kLocalizedDescriptionKey, text}};
            if (auto e = s->streamError()) details[kUnderlyingErrorKey] = e->description();
            _error = Error(kNKNetworkingErrorDomain, kURLErrorRequestBodyStreamExhausted, details);
            return -1L;
        };
        if (n < 0) return fail("A part of the multipart body could not be read.");
        _bodyBytesRead += static_cast<std::uint64_t>(n);
        total += static_cast<std::size_t>(n);
        // The length was promised in advance, so a body must match it exactly. With 10 bytes
        // announced, a total of 12 fails here, and an end after 7 fails below.
        if (_bodyBytesRead > _bodyContentLength) return fail("A part of the multipart body is longer than announced.");
        // A body that has delivered all its bytes without reporting AtEnd stays in this phase
        // until a read returns 0. That further read is also what reveals surplus bytes.
        if (n == 0 || s->streamStatus() == StreamStatus::AtEnd) {
            if (_bodyBytesRead < _bodyContentLength)
                return fail("A part of the multipart body ended before its announced length.");
            transitionToNextPhase();
        }
    }
    if (_phase == PhaseFinalBoundary && total < maxLength)
        total += readData(finalBoundary(), buffer + total, maxLength - total);
    return static_cast<long>(total);
}

void NKHTTPBodyPart::transitionToNextPhase() {
    // The body's streams need no run loop, so the reading thread opens and
    // closes them itself: a main thread waiting for an upload cannot
    // deadlock it.
    switch (_phase) {
        case PhaseEncapsulationBoundary: _phase = PhaseHeaders; break;
        case PhaseHeaders:
            // Opened only once the headers are out and closed as soon as the body ends, so a form
            // with many files does not open them all at once.
            inputStream()->open();
            _bodyBytesRead = 0;
            _phase = PhaseBody;
            break;
        case PhaseBody:
            inputStream()->close();
            _phase = PhaseFinalBoundary;
            break;
        // From the closing boundary the phase wraps round to the first one. The body stream stays
        // closed, so hasBytesAvailable() turns false and the multipart stream moves on to the next
        // part.
        default: _phase = PhaseEncapsulationBoundary; break;
    }
    _phaseReadOffset = 0;
}

// ---- NKMultipartBodyStream

bool NKMultipartBodyStream::initWithStringEncoding(std::uint64_t encoding) {
    _stringEncoding = encoding;
    // No cap of its own: a read may fill the whole buffer until throttling sets a smaller packet.
    _numberOfBytesInPacket = INT64_MAX;
    _delay = 0;
    return true;
}

void NKMultipartBodyStream::appendHTTPBodyPart(NKHTTPBodyPart* part) { _parts.push_back(Ref<NKHTTPBodyPart>(part)); }

void NKMultipartBodyStream::setInitialAndFinalBoundaries() {
    if (_parts.empty()) return;
    // Old marks are cleared first, because a part appended since the last call takes over the
    // closing boundary. A single part carries both marks.
    for (auto& p : _parts) {
        p->setHasInitialBoundary(false);
        p->setHasFinalBoundary(false);
    }
    _parts.front()->setHasInitialBoundary(true);
    _parts.back()->setHasFinalBoundary(true);
}

bool NKMultipartBodyStream::isEmpty() const { return _parts.empty(); }

std::uint64_t NKMultipartBodyStream::contentLength() const {
    std::uint64_t n = 0;
    for (const auto& p : _parts) n += p->contentLength();
    return n;
}

void NKMultipartBodyStream::open() {
    if (_status == StreamStatus::Open) return;
    _status = StreamStatus::Open;
    setInitialAndFinalBoundaries();
    // Only the place in the list is reset; the parts keep their own progress. Unread parts come
    // from copy().
    _nextPart = 0;
    _currentPart = nullptr;
}

void NKMultipartBodyStream::close() {
    // An error outlives closing, so later reads still return -1 rather than the 0 that means the
    // end.
    if (_status != StreamStatus::Error) _status = StreamStatus::Closed;
}

long NKMultipartBodyStream::read(std::uint8_t* buffer, std::size_t maxLength) {
    if (_status == StreamStatus::Closed) return 0;
    if (_status == StreamStatus::Error) return -1;
    const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(_numberOfBytesInPacket, maxLength));
    std::size_t total = 0;
    while (total < limit) {
        if (!_currentPart || !_currentPart->hasBytesAvailable()) {
            // With no parts left, the bytes gathered so far are returned; the next read finds
            // nothing and returns 0.
            if (_nextPart >= _parts.size()) break;
            _currentPart = _parts[_nextPart++];
            continue;
        }
        // A read of 0 bytes can still be progress. When a middle part's body reports its end, the
        // part passes through its empty closing boundary and back to the first phase, yielding
        // nothing. The changed phase tells this from a stall, and the loop goes on to the next
        // part.
        NKHTTPBodyPart::Phase before = _currentPart->phase();
        long n = _currentPart->read(buffer + total, limit - total);
        if (n < 0) {
            _status = StreamStatus::Error;
            _error = _currentPart->error();
            return -1;
        }
        total += static_cast<std::size_t>(n);
        if (n == 0 && _currentPart->phase() == before) break;  // a stream with nothing now
        // Blocks the reading thread after each piece, so a call that spans two parts waits twice.
        if (_delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(_delay));
    }
    return static_cast<long>(total);
}

Object* NKMultipartBodyStream::copy() const {
    Ref<NKMultipartBodyStream> stream = platform::make<NKMultipartBodyStream>(
        [this](NKMultipartBodyStream& s) { return s.initWithStringEncoding(_stringEncoding); });
    if (!stream) return nullptr;
    stream->_numberOfBytesInPacket = _numberOfBytesInPacket;
    stream->_delay = _delay;
    for (const auto& p : _parts) {
        // copy() hands over a reference, so it is adopted here; taking another one would leak the
        // part.
        auto part = Ref<NKHTTPBodyPart>::adopt(static_cast<NKHTTPBodyPart*>(p->copy()));
        if (!part) return nullptr;
        stream->_parts.push_back(std::move(part));
    }
    // Copied parts do not carry their boundary marks, so these are set anew.
    stream->setInitialAndFinalBoundaries();
    return stream.leak();
}

// ---- NKStreamingMultipartFormData

namespace {

// A name as a quoted value of the header: quotes and line breaks are escaped
// the way HTML forms send them (%22, %0D, %0A), so that no name can end the
// value or the header early.
std::string quotedDispositionValue(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
        switch (c) {
            case '"': out += "%22"; break;
            case '\r': out += "%0D"; break;
            case '\n': out += "%0A"; break;
            // A percent sign passes unchanged: a"b becomes "a%22b", and so does a name that
            // already reads a%22b.
            default: out += c;
        }
    }
    return out + "\"";
}

std::string formDataDisposition(const std::string& name, const std::optional<std::string>& fileName = std::nullopt) {
    std::string out = "form-data; name=" + quotedDispositionValue(name);
    // An empty file name still writes filename=""; only a missing one leaves the parameter out.
    if (fileName) out += "; filename=" + quotedDispositionValue(*fileName);
    return out;
}

}  // namespace

bool NKStreamingMultipartFormData::initWithURLRequest(URLRequest* request, std::uint64_t stringEncoding) {
    if (!request) return false;
    // Finalizing sets headers and a body stream, so it works on a copy and the caller's request
    // stays as it was.
    _request = Ref<URLRequest>::adopt(static_cast<URLRequest*>(request->copy()));
    _stringEncoding = stringEncoding;
    _boundary = NKCreateMultipartFormBoundary();
    _bodyStream =
        make<NKMultipartBodyStream>([&](NKMultipartBodyStream& s) { return s.initWithStringEncoding(stringEncoding); });
    return true;
}

void NKStreamingMultipartFormData::append(NKHTTPBodyPart::Headers headers, NKHTTPBodyPart::BodySource body,
                                          std::uint64_t length) {
    Ref<NKHTTPBodyPart> part = make<NKHTTPBodyPart>([&](NKHTTPBodyPart& p) {
        return p.initWithBody(_boundary, _stringEncoding, std::move(headers), std::move(body), length);
    });
    _bodyStream->appendHTTPBodyPart(part);
}

void NKStreamingMultipartFormData::appendPartWithFormData(const Data& data, const std::string& name) {
    append({{"Content-Disposition", formDataDisposition(name)}}, data, data.size());
}

void NKStreamingMultipartFormData::appendPartWithFileData(const Data& data, const std::string& name,
                                                          const std::string& fileName, const std::string& mimeType) {
    append({{"Content-Disposition", formDataDisposition(name, fileName)}, {"Content-Type", mimeType}}, data,
           data.size());
}

// `length` must be the exact number of bytes the stream will deliver; a shorter or longer stream
// fails the upload while it is being read.
void NKStreamingMultipartFormData::appendPartWithInputStream(InputStream* stream, const std::string& name,
                                                             const std::string& fileName, std::uint64_t length,
                                                             const std::string& mimeType) {
    append({{"Content-Disposition", formDataDisposition(name, fileName)}, {"Content-Type", mimeType}},
           Ref<InputStream>(stream), length);
}

std::optional<Error> NKStreamingMultipartFormData::appendPartWithFileURL(const std::string& fileURL,
                                                                         const std::string& name,
                                                                         const std::string& fileName,
                                                                         const std::string& mimeType) {
    auto fail = [](const char* reason) {
        return Error(kNKNetworkingErrorDomain, kURLErrorBadURL,
                     Value::Dictionary{{kLocalizedFailureReasonKey, reason}});
    };
    auto parsed = URL::parse(fileURL);
    if (!parsed || parsed->scheme() != "file") return fail("Expected URL to be a file URL");
    // The path is unescaped for the file system, so /tmp/a%20b opens "/tmp/a b". A malformed
    // escape becomes an empty path and is rejected below.
    std::string path = percentUnescape(parsed->path()).value_or("");
    std::error_code ec;
    // The size is taken now but the file is read during the upload; if its length changes in
    // between, the read fails. The error_code form reports a missing file without throwing.
    auto size = std::filesystem::file_size(path, ec);
    if (path.empty() || ec) return fail("File URL not reachable.");
    append({{"Content-Disposition", formDataDisposition(name, fileName)}, {"Content-Type", mimeType}}, path, size);
    return std::nullopt;
}

std::optional<Error> NKStreamingMultipartFormData::appendPartWithFileURL(const std::string& fileURL,
                                                                         const std::string& name) {
    auto parsed = URL::parse(fileURL);
    std::string path = parsed ? parsed->path() : fileURL;
    // Split first, unescape later, so an escaped slash does not count as a separator:
    // /tmp/a%20b.txt gives "a b.txt". A string that is no URL is used as it stands here and
    // rejected by the other overload.
    std::string last = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    return appendPartWithFileURL(fileURL, name, percentUnescape(last).value_or(last), "application/octet-stream");
}

void NKStreamingMultipartFormData::appendPartWithHeaders(const NKHTTPBodyPart::Headers& headers, const Data& body) {
    append(headers, body, body.size());
}

// `bytes` must be above zero, since a cap of 0 makes each read return 0, like the end of the body.
// With 16384 bytes and 0.2 s, the rate stays at or below 81920 bytes per second.
void NKStreamingMultipartFormData::throttleBandwidthWithPacketSize(std::uint64_t bytes, double delay) {
    _bodyStream->setNumberOfBytesInPacket(bytes);
    _bodyStream->setDelay(delay);
}

Ref<URLRequest> NKStreamingMultipartFormData::requestByFinalizingMultipartFormData() {
    // Without parts the request goes back with no body and no multipart headers.
    if (_bodyStream->isEmpty()) return _request;
    // Must precede contentLength(), and parts must be appended before this method runs, or the
    // announced length is wrong. One field named "a" holding "hi", in a single-byte encoding,
    // takes 29 bytes of boundary, 44 of headers, 2 of body and 33 of closing boundary: 108.
    _bodyStream->setInitialAndFinalBoundaries();
    _request->setValue("multipart/form-data; boundary=" + _boundary, "Content-Type");
    _request->setValue(std::to_string(_bodyStream->contentLength()), "Content-Length");
    _request->setHTTPBodyStream(_bodyStream);
    return _request;
}
