// The multipart body of a request connection's HTTP request: form fields and
// file parts (images as JPEG, data as they are) separated by a fixed
// boundary.
//
//   --<boundary>\r\n
//   Content-Disposition: form-data; name="<key>"\r\n\r\n<value>\r\n--<boundary>\r\n
//   Content-Disposition: form-data; name="<key>"; filename="<key>"\r\n
//   Content-Type: image/jpeg\r\n\r\n<bytes>\r\n--<boundary>\r\n
//   ...
//   --<boundary>--\r\n                    (closing delimiter, written by data())
//
// A body with no parts is empty.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Data.h"
#include "platform/foundation/Object.h"
#include "platform/ui/Image.h"

class KTLogger;

class KTRequestBody : public platform::Object {
public:
    static constexpr const char* kBoundary = "4u7gkPss6bVFzEghPdsaEyMwPvXBrdDXCwpq2x6l";

    bool init() { return true; }

    // "multipart/form-data; boundary=<boundary>".
    static std::string mimeContentType();

    // Writes the opening boundary first when the body is empty.
    void appendUTF8(const std::string& text);
    // "\r\n--<boundary>\r\n".
    void appendRecordBoundary();
    // Each logs the part into `logger` when one is given.
    void appendWithKey(const std::string& key, const std::string& formValue, KTLogger* logger);
    void appendWithKey(const std::string& key, platform::Image* imageValue, KTLogger* logger);
    void appendWithKey(const std::string& key, const platform::Data& dataValue, KTLogger* logger);

    // The body, closed by the final delimiter "--<boundary>--\r\n" when it
    // has any part; empty otherwise.
    platform::Data data() const;
    // The bytes written so far (without the final delimiter).
    const platform::Data& mutableData() const { return _mutableData; }

private:
    void appendBytes(const std::uint8_t* bytes, std::size_t length);
    platform::Data _mutableData;
};
