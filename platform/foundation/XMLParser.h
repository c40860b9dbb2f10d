// An event-driven XML parser: the delegate hears of elements, attributes
// and text as the document is read. No external entity or DTD is fetched,
// and entities are not expanded.
//
//   platform::Ref<platform::XMLParser> p = platform::make<platform::XMLParser>(
//       [&](platform::XMLParser& o) { return o.initWithData(bytes); });
//   p->setDelegate(&handler);
//   if (!p->parse()) log("%s", p->parserError()->description().c_str());
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"

namespace platform {

class XMLParser;

inline constexpr const char* kXMLParserErrorDomain = "NSXMLParserErrorDomain";

class XMLParserDelegate {
public:
    virtual ~XMLParserDelegate() = default;
    virtual void parserDidStartDocument(XMLParser*) {}
    virtual void parserDidEndDocument(XMLParser*) {}
    virtual void parserDidStartElement(XMLParser*, const std::string& /*name*/,
                                       const std::map<std::string, std::string>& /*attributes*/) {}
    virtual void parserDidEndElement(XMLParser*, const std::string& /*name*/) {}
    virtual void parserFoundCharacters(XMLParser*, const std::string& /*text*/) {}
    virtual void parserParseErrorOccurred(XMLParser*, const Error& /*error*/) {}
};

class XMLParser : public Object {
public:
    bool initWithData(Data data);

    XMLParserDelegate* delegate() const { return _delegate; }
    // Not retained.
    void setDelegate(XMLParserDelegate* delegate) { _delegate = delegate; }

    // Reads the whole document; false on malformed XML or when aborted.
    bool parse();
    // From a delegate call: stop after it.
    void abortParsing() { _aborted = true; }
    const std::optional<Error>& parserError() const { return _error; }
    const Data& data() const { return _data; }

private:
    friend struct XMLParserCallbacks;
    Data _data;
    XMLParserDelegate* _delegate = nullptr;
    bool _aborted = false;
    std::optional<Error> _error;
};

}  // namespace platform
