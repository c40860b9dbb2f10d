/*
 * Collects form fields and file parts in one growing buffer. Each part is written as headers,
 * content and a boundary, and that boundary also opens the next part. data() closes a copy, so
 * parts can still be added afterwards.
 */
#include "social/network/KTRequestBody.h"

#include <algorithm>

#include "social/core/KTLogger.h"
#include "social/core/KTSettings.h"

std::string KTRequestBody::mimeContentType() { return std::string("multipart/form-data; boundary=") + kBoundary; }

// Never writes the opening boundary, so a part's headers must go through appendUTF8 before its raw
// bytes come here.
void KTRequestBody::appendBytes(const std::uint8_t* bytes, std::size_t length) {
    _mutableData.insert(_mutableData.end(), bytes, bytes + length);
}

void KTRequestBody::appendUTF8(const std::string& text) {
    // Only the first text written finds the buffer empty, which puts the opening boundary there
    // once, without a leading line break.
    if (_mutableData.empty()) {
        const std::string opening = std::string("--") + kBoundary + "\r\n";
        appendBytes(reinterpret_cast<const std::uint8_t*>(opening.data()), opening.size());
    }
    appendBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void KTRequestBody::appendRecordBoundary() { appendUTF8(std::string("\r\n--") + kBoundary + "\r\n"); }

void KTRequestBody::appendWithKey(const std::string& key, const std::string& formValue, KTLogger* logger) {
    appendUTF8("Content-Disposition: form-data; name=\"" + key + "\"\r\n\r\n");
    appendUTF8(formValue);
    appendRecordBoundary();
    if (logger) logger->appendFormat("\n    %s:\t%s", key.c_str(), formValue.c_str());
}

void KTRequestBody::appendWithKey(const std::string& key, platform::Image* imageValue, KTLogger* logger) {
    // A missing image, or one that gives no JPEG, still makes a part, with headers and no content.
    const platform::Data jpeg =
        imageValue ? imageValue->jpegData(KTSettings::defaultJPEGCompressionQuality()).value_or(platform::Data{})
                   : platform::Data{};
    appendUTF8("Content-Disposition: form-data; name=\"" + key + "\"; filename=\"" + key + "\"\r\n");
    appendUTF8("Content-Type: image/jpeg\r\n\r\n");
    appendBytes(jpeg.data(), jpeg.size());
    appendRecordBoundary();
    if (logger) logger->appendFormat("\n    %s:\t<Image - %lu kB>", key.c_str(), jpeg.size() / 1024UL);
}

void KTRequestBody::appendWithKey(const std::string& key, const platform::Data& dataValue, KTLogger* logger) {
    appendUTF8("Content-Disposition: form-data; name=\"" + key + "\"; filename=\"" + key + "\"\r\n");
    appendUTF8("Content-Type: content/unknown\r\n\r\n");
    appendBytes(dataValue.data(), dataValue.size());
    appendRecordBoundary();
    // Whole kilobytes, rounded down: 1500 bytes are logged as 1 kB, 1000 as 0.
    if (logger) logger->appendFormat("\n    %s:\t<Data - %lu kB>", key.c_str(), dataValue.size() / 1024UL);
}

platform::Data KTRequestBody::data() const {
    if (_mutableData.empty()) return {};
    // Every part ends with "\r\n--<boundary>\r\n"; the last one's line end
    // becomes "--\r\n", the closing delimiter, so that a strict reader finds
    // the end of the body.
    platform::Data out = _mutableData;
    const std::string record = std::string("\r\n--") + kBoundary + "\r\n";
    // The size is compared first, as stepping back by the record's length in a shorter body would
    // leave the buffer.
    const bool endsWithRecord =
        out.size() >= record.size() && std::equal(record.begin(), record.end(), out.end() - record.size());
    // Text added by appendUTF8 alone may lack the trailing boundary; the full delimiter then
    // follows on a line of its own.
    const std::string closing = endsWithRecord ? "--\r\n" : std::string("\r\n--") + kBoundary + "--\r\n";
    if (endsWithRecord) out.erase(out.end() - 2, out.end());
    out.insert(out.end(), closing.begin(), closing.end());
    return out;
}
