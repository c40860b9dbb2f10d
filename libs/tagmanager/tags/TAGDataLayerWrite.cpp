/*
 * Applies one firing of the tag to its data layer in two independent steps, each of which does
 * nothing when its parameter or the data layer is null.
 */
#include "tagmanager/tags/TAGDataLayerWrite.h"

TAGDataLayerWrite* TAGDataLayerWrite::dataLayerWriteWithDataLayer(platform::Ref<TAGDataLayer> dataLayer) {
    auto* tag = platform::makeAutoreleased<TAGDataLayerWrite>();
    tag->_dataLayer = std::move(dataLayer);
    return tag;
}

void TAGDataLayerWrite::evaluateTrackingTag(const TAGFunctionParameters& parameters) {
    // The push comes first, so the prefix is applied after this firing's own maps were handed
    // over.
    pushToDataLayer(parameter(parameters, valueKey()));
    clearPersistent(parameter(parameters, clearDataLayerPrefixKey()));
}

void TAGDataLayerWrite::pushToDataLayer(const TAGPValuePtr& value) {
    if (!value || !_dataLayer) return;
    // This reference keeps the list alive while the loop uses raw pointers into it.
    platform::Ref<platform::Object> object = TAGTypes::valueToObject(value);
    auto* list = dynamic_cast<TAGArray*>(object.get());
    if (!list) return;
    for (std::size_t i = 0; i < list->count(); ++i) {
        if (auto* map = dynamic_cast<TAGDictionary*>(list->objectAtIndex(i)))
            _dataLayer->push(platform::Ref<TAGDictionary>(map));
    }
}

void TAGDataLayerWrite::clearPersistent(const TAGPValuePtr& value) {
    if (!value || !_dataLayer) return;
    platform::Ref<TAGString> prefix = TAGTypes::valueToString(value);
    // Compared by address, not by content: the shared default string stops here, while an equal
    // string in another object goes on to the clear.
    if (prefix.get() == TAGTypes::defaultString()) return;
    _dataLayer->clearPersistentKeysWithPrefix(prefix->string());
}
