/*
 * Runs an in-memory XML document through libxml2's push parser as a single chunk and passes its
 * events to a delegate as strings and attribute maps. initWithData() supplies the bytes; parse()
 * then ties this object to the libxml2 context, so that the static callbacks can find it. They
 * share the _aborted flag: once it is set, parsing is stopped and further element, text and end
 * events are withheld. Failure leaves its reason in _error and is reported to the delegate last.
 */
#include "platform/foundation/XMLParser.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <cstring>

namespace platform {

// Plain static functions, as libxml2 takes C function pointers. Their ctx is the parser context
// itself, because parse() gives no user data of its own when it creates the context.
struct XMLParserCallbacks {
    static XMLParser* parser(void* ctx) {
        auto* c = static_cast<xmlParserCtxtPtr>(ctx);
        return static_cast<XMLParser*>(c->_private);
    }
    static void stopIfAborted(void* ctx) {
        if (parser(ctx)->_aborted) xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
    }
    static void startDocument(void* ctx) {
        XMLParser* p = parser(ctx);
        if (p->_delegate) p->_delegate->parserDidStartDocument(p);
        stopIfAborted(ctx);
    }
    static void endDocument(void* ctx) {
        XMLParser* p = parser(ctx);
        if (p->_delegate && !p->_aborted) p->_delegate->parserDidEndDocument(p);
    }
    static void startElement(void* ctx, const xmlChar* name, const xmlChar** atts) {
        XMLParser* p = parser(ctx);
        if (!p->_delegate || p->_aborted) return;
        std::map<std::string, std::string> attributes;
        // atts holds name and value pairs ended by a null, and is itself null for an element
        // without attributes.
        for (int i = 0; atts && atts[i]; i += 2)
            attributes[reinterpret_cast<const char*>(atts[i])] =
                atts[i + 1] ? reinterpret_cast<const char*>(atts[i + 1]) : "";
        p->_delegate->parserDidStartElement(p, reinterpret_cast<const char*>(name), attributes);
        stopIfAborted(ctx);
    }
    static void endElement(void* ctx, const xmlChar* name) {
        XMLParser* p = parser(ctx);
        if (!p->_delegate || p->_aborted) return;
        p->_delegate->parserDidEndElement(p, reinterpret_cast<const char*>(name));
        stopIfAborted(ctx);
    }
    static void characters(void* ctx, const xmlChar* text, int length) {
        XMLParser* p = parser(ctx);
        if (!p->_delegate || p->_aborted) return;
        // The text has no terminating null, so the length is needed. libxml2 may deliver one run
        // of text in several calls, which the delegate has to join.
        p->_delegate->parserFoundCharacters(p, std::string(reinterpret_cast<const char*>(text), length));
        stopIfAborted(ctx);
    }
    // Keeps libxml2 from printing; the last error is still recorded in the context, where parse()
    // picks it up.
    static void silent(void*, const char*, ...) {}
};

bool XMLParser::initWithData(Data data) {
    _data = std::move(data);
    return true;
}

bool XMLParser::parse() {
    // Clears what an earlier run left, so the same data can be parsed again.
    _error.reset();
    _aborted = false;
    xmlSAXHandler handler;
    // Events whose handler stays null are not reported, and no document tree is built.
    std::memset(&handler, 0, sizeof handler);
    handler.initialized = 1;  // the plain callbacks below, no namespaces
    handler.startDocument = &XMLParserCallbacks::startDocument;
    handler.endDocument = &XMLParserCallbacks::endDocument;
    handler.startElement = &XMLParserCallbacks::startElement;
    handler.endElement = &XMLParserCallbacks::endElement;
    handler.characters = &XMLParserCallbacks::characters;
    handler.cdataBlock = &XMLParserCallbacks::characters;
    handler.warning = &XMLParserCallbacks::silent;
    handler.error = &XMLParserCallbacks::silent;
    handler.fatalError = &XMLParserCallbacks::silent;

    xmlParserCtxtPtr ctx = xmlCreatePushParserCtxt(&handler, nullptr, nullptr, 0, nullptr);
    if (!ctx) {
        _error = Error(kXMLParserErrorDomain, 1, "The XML parser could not be made.");
        return false;
    }
    // Must be set before the first chunk, since each callback reads it.
    ctx->_private = this;
    // XML_PARSE_NONET forbids fetching external entities or DTDs over the network.
    xmlCtxtUseOptions(ctx, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    int rc = xmlParseChunk(ctx, reinterpret_cast<const char*>(_data.data()), static_cast<int>(_data.size()), 1);
    // An abort counts as failure even if everything read until then was well formed.
    bool ok = rc == 0 && ctx->wellFormed && !_aborted;
    if (!ok) {
        // The error belongs to the context, so its message, line and code are copied before the
        // context is freed.
        const xmlError* e = xmlCtxtGetLastError(ctx);
        std::string message = e && e->message ? e->message : (_aborted ? "parsing aborted" : "malformed XML");
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
        Value::Dictionary details{{kLocalizedDescriptionKey, message}};
        if (e) details["NSXMLParserErrorLineNumber"] = e->line;
        _error = Error(kXMLParserErrorDomain, _aborted ? 512 : (e ? e->code : 1), details);
    }
    xmlFreeParserCtxt(ctx);
    if (!ok && _delegate) _delegate->parserParseErrorOccurred(this, *_error);
    return ok;
}

}  // namespace platform
