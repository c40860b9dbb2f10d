// Multipart form-data bodies that are streamed, never held whole in memory:
// the builder collects parts (fields, file contents, byte buffers, other
// streams), and the body stream reads them one after the other, each as its
// boundary, its header lines, its body and, for the last, the closing
// boundary.
//
//   NKStreamingMultipartFormData form;  (made with platform::make)
//   form->appendPartWithFormData(platform::dataFromString("1"), "a");
//   std::optional<platform::Error> e = form->appendPartWithFileURL("file:///tmp/x.png", "picture");
//   platform::Ref<platform::URLRequest> request = form->requestByFinalizingMultipartFormData();
//
// The boundary is made afresh, at random, for every form, so that no part's
// bytes can end the part early. A part whose stream fails, or ends before
// the length it announced, makes the body stream fail: an upload is never
// cut short silently.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Stream.h"
#include "platform/net/URLRequest.h"

inline constexpr const char* kNKMultipartCRLF = "\r\n";

// A boundary that occurs in no text: "Boundary+" and 16 random hexadecimal digits.
std::string NKCreateMultipartFormBoundary();

class NKHTTPBodyPart : public platform::Object {
public:
    enum Phase : std::int32_t {
        PhaseInitial = 0,
        PhaseEncapsulationBoundary = 1,
        PhaseHeaders = 2,
        PhaseBody = 3,
        PhaseFinalBoundary = 4,
    };
    // A byte buffer, a file path, or a stream.
    using BodySource = std::variant<platform::Data, std::string, platform::Ref<platform::InputStream>>;
    // Header lines in the order given.
    using Headers = std::vector<std::pair<std::string, std::string>>;

    bool init();
    bool initWithBody(std::string boundary, std::uint64_t stringEncoding, Headers headers, BodySource body,
                      std::uint64_t bodyContentLength);

    platform::InputStream* inputStream();
    std::string stringForHeaders() const;
    std::uint64_t contentLength() const;
    bool hasBytesAvailable();
    // Bytes delivered; -1 when the body's stream failed or ended before
    // bodyContentLength (see error()).
    long read(std::uint8_t* buffer, std::size_t maxLength);
    const std::optional<platform::Error>& error() const { return _error; }

    bool hasInitialBoundary() const { return _hasInitialBoundary; }
    void setHasInitialBoundary(bool b) { _hasInitialBoundary = b; }
    bool hasFinalBoundary() const { return _hasFinalBoundary; }
    void setHasFinalBoundary(bool b) { _hasFinalBoundary = b; }
    Phase phase() const { return _phase; }
    const Headers& headers() const { return _headers; }
    std::uint64_t bodyContentLength() const { return _bodyContentLength; }

    platform::Object* copy() const override;

protected:
    ~NKHTTPBodyPart() override;

private:
    platform::Data encapsulationBoundary() const;
    platform::Data finalBoundary() const;
    platform::Data encoded(const std::string& text) const;
    long readData(const platform::Data& data, std::uint8_t* buffer, std::size_t maxLength);
    void transitionToNextPhase();

    std::string _boundary;
    std::uint64_t _stringEncoding = platform::kUTF8StringEncoding;
    Headers _headers;
    BodySource _body;
    std::uint64_t _bodyContentLength = 0;
    platform::Ref<platform::InputStream> _inputStream;
    Phase _phase = PhaseInitial;
    std::uint64_t _phaseReadOffset = 0;
    std::uint64_t _bodyBytesRead = 0;
    bool _hasInitialBoundary = false;
    bool _hasFinalBoundary = false;
    std::optional<platform::Error> _error;
};

class NKMultipartBodyStream : public platform::InputStream {
public:
    bool initWithStringEncoding(std::uint64_t encoding);

    void appendHTTPBodyPart(NKHTTPBodyPart* part);
    void setInitialAndFinalBoundaries();
    bool isEmpty() const;
    std::uint64_t contentLength() const;
    const std::vector<platform::Ref<NKHTTPBodyPart>>& HTTPBodyParts() const { return _parts; }

    std::uint64_t numberOfBytesInPacket() const { return _numberOfBytesInPacket; }
    void setNumberOfBytesInPacket(std::uint64_t n) { _numberOfBytesInPacket = n; }
    double delay() const { return _delay; }
    void setDelay(double seconds) { _delay = seconds; }

    void open() override;
    void close() override;
    platform::StreamStatus streamStatus() const override { return _status; }
    std::optional<platform::Error> streamError() const override { return _error; }
    long read(std::uint8_t* buffer, std::size_t maxLength) override;
    bool hasBytesAvailable() const override { return _status == platform::StreamStatus::Open; }
    bool supportsCopying() const override { return true; }
    platform::Object* copy() const override;

private:
    std::uint64_t _stringEncoding = platform::kUTF8StringEncoding;
    std::vector<platform::Ref<NKHTTPBodyPart>> _parts;
    std::size_t _nextPart = 0;
    platform::Ref<NKHTTPBodyPart> _currentPart;
    std::uint64_t _numberOfBytesInPacket = INT64_MAX;
    double _delay = 0;
    platform::StreamStatus _status = platform::StreamStatus::NotOpen;
    std::optional<platform::Error> _error;
};

class NKStreamingMultipartFormData : public platform::Object {
public:
    bool initWithURLRequest(platform::URLRequest* request, std::uint64_t stringEncoding);

    void appendPartWithFormData(const platform::Data& data, const std::string& name);
    void appendPartWithFileData(const platform::Data& data, const std::string& name, const std::string& fileName,
                                const std::string& mimeType);
    void appendPartWithInputStream(platform::InputStream* stream, const std::string& name, const std::string& fileName,
                                   std::uint64_t length, const std::string& mimeType);
    // Nothing when appended; the error when the URL is no file URL or the
    // file cannot be reached (then nothing is appended).
    [[nodiscard]] std::optional<platform::Error> appendPartWithFileURL(const std::string& fileURL,
                                                                       const std::string& name,
                                                                       const std::string& fileName,
                                                                       const std::string& mimeType);
    [[nodiscard]] std::optional<platform::Error> appendPartWithFileURL(const std::string& fileURL,
                                                                       const std::string& name);
    void appendPartWithHeaders(const NKHTTPBodyPart::Headers& headers, const platform::Data& body);
    void throttleBandwidthWithPacketSize(std::uint64_t bytes, double delay);

    platform::Ref<platform::URLRequest> requestByFinalizingMultipartFormData();

    const std::string& boundary() const { return _boundary; }
    NKMultipartBodyStream* bodyStream() const { return _bodyStream.get(); }
    std::uint64_t stringEncoding() const { return _stringEncoding; }

private:
    void append(NKHTTPBodyPart::Headers headers, NKHTTPBodyPart::BodySource body, std::uint64_t length);

    platform::Ref<platform::URLRequest> _request;
    platform::Ref<NKMultipartBodyStream> _bodyStream;
    std::uint64_t _stringEncoding = platform::kUTF8StringEncoding;
    std::string _boundary;
};
