// The HTTP client's reply parsers on arbitrary replies: the first line of the
// input is the reply's Content-Type, the rest its body. Judging the text
// encoding, decoding the text, and reading the body as JSON, as a property
// list and as XML must never crash or throw.
#include <cstdint>
#include <string>

#include "netkit/NKJSONRequestOperation.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/XMLParser.h"

using namespace platform;

namespace {

class Collector : public XMLParserDelegate {
public:
    std::size_t events = 0;
    void parserDidStartElement(XMLParser*, const std::string&, const std::map<std::string, std::string>& a) override {
        events += 1 + a.size();
    }
    void parserFoundCharacters(XMLParser*, const std::string& text) override { events += text.size(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static const bool quiet = [] {
        setLogSink([](const std::string&) {});
        return true;
    }();
    (void)quiet;

    std::string input(reinterpret_cast<const char*>(bytes), size);
    auto newline = input.find('\n');
    std::string type = newline == std::string::npos ? input : input.substr(0, newline);
    Data body = newline == std::string::npos ? Data() : dataFromString(input.substr(newline + 1));

    HTTPHeaders headers;
    if (type.find_first_of("\r") == std::string::npos) headers["Content-Type"] = type;
    Ref<URLResponse> response =
        make<URLResponse>([&](URLResponse& r) { return r.initWithURL("http://127.0.0.1/reply", 200, headers); });
    (void)response->mimeType();
    (void)response->textEncodingName();
    (void)response->expectedContentLength();
    (void)decodeString(body, NKHTTPRequestOperation::stringEncodingForResponse(response, body));

    std::optional<Error> error;
    (void)NKJSONRequestOperation::JSONFromReply(response, body, &error);

    PropertyListFormat format;
    (void)propertyListFromData(body, &format);

    Ref<XMLParser> parser = make<XMLParser>([&](XMLParser& p) { return p.initWithData(body); });
    Collector collector;
    parser->setDelegate(&collector);
    if (!parser->parse() && !parser->parserError()) std::abort();  // a failure always says why
    return 0;
}
