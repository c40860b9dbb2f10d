// The record of one dialog call over the bridge: its method, the arguments
// sent, the caller's client state, and the results of the reply.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Object.h"
#include "social/deviceapi/KTAppBridgeTypeToJSONConverter.h"

class KTDialogsData : public platform::Object {
public:
    // Autoreleased; no arguments means an empty dictionary.
    static KTDialogsData* dataWithMethod(const std::optional<std::string>& method,
                                         std::optional<KTAppBridgeValue::Dictionary> arguments);
    bool initWithMethod(const std::optional<std::string>& method,
                        std::optional<KTAppBridgeValue::Dictionary> arguments);

    const std::optional<std::string>& method() const { return _method; }
    const KTAppBridgeValue::Dictionary& arguments() const { return _arguments; }
    const std::optional<KTAppBridgeValue::Dictionary>& clientState() const { return _clientState; }
    void setClientState(std::optional<KTAppBridgeValue::Dictionary> state) { _clientState = std::move(state); }
    const std::optional<KTAppBridgeValue::Dictionary>& results() const { return _results; }
    void setResults(std::optional<KTAppBridgeValue::Dictionary> results) { _results = std::move(results); }

    // A method is set.
    bool isValid() const { return _method.has_value(); }
    std::string description() const override;

private:
    std::optional<std::string> _method;
    KTAppBridgeValue::Dictionary _arguments;
    std::optional<KTAppBridgeValue::Dictionary> _clientState, _results;
};
