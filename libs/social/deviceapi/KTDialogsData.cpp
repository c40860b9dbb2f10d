/*
 * Builds the record of a dialog call and renders it as text; client state and results are set
 * later, so the text includes them once they exist.
 */
#include "social/deviceapi/KTDialogsData.h"

#include <cstdio>

#include "platform/foundation/Log.h"

KTDialogsData* KTDialogsData::dataWithMethod(const std::optional<std::string>& method,
                                             std::optional<KTAppBridgeValue::Dictionary> arguments) {
    // The initialiser captures by reference and moves the arguments out, so it has to run once and
    // before this call returns.
    return platform::makeAutoreleased<KTDialogsData>(
        [&](KTDialogsData& data) { return data.initWithMethod(method, std::move(arguments)); });
}

bool KTDialogsData::initWithMethod(const std::optional<std::string>& method,
                                   std::optional<KTAppBridgeValue::Dictionary> arguments) {
    _method = method;
    _arguments = arguments ? std::move(*arguments) : KTAppBridgeValue::Dictionary{};
    return true;
}

std::string KTDialogsData::description() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    std::string text =
        platform::format("<%s: %s, method: %s", className().c_str(), address, _method.value_or("(null)").c_str());
    // Bridge values are turned into plain ones before printing, and the arguments appear even when
    // empty.
    text += "\n arguments: " + KTAppBridgeValue(_arguments).plainValue().description();
    if (_results) text += "\n results: " + KTAppBridgeValue(*_results).plainValue().description();
    if (_clientState) text += "\n clientState: " + KTAppBridgeValue(*_clientState).plainValue().description();
    return text + ">";
}
