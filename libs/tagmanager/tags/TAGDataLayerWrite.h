// The data-layer write tag ("_dlw"): pushes maps into the container's data
// layer and clears persisted keys.
//
// Parameters: "value" (required), a list whose maps are pushed in order
// (anything else in it is skipped; a value that is not a list pushes
// nothing); "clear_data_layer_prefix", a prefix whose persisted keys are
// removed after the push. Nothing is logged: values that do not fit are
// ignored.
#pragma once

#include "tagmanager/TAGDataLayer.h"
#include "tagmanager/tags/TAGTrackingTag.h"

class TAGDataLayerWrite : public TAGTrackingTag {
    friend platform::Construction;

public:
    static constexpr const char* kFunctionId = "_dlw";
    static const char* valueKey() { return "value"; }
    static const char* clearDataLayerPrefixKey() { return "clear_data_layer_prefix"; }

    static TAGDataLayerWrite* dataLayerWriteWithDataLayer(platform::Ref<TAGDataLayer> dataLayer);

    void evaluateTrackingTag(const TAGFunctionParameters& parameters) override;
    void pushToDataLayer(const TAGPValuePtr& value);
    void clearPersistent(const TAGPValuePtr& value);

    TAGDataLayer* dataLayer() const { return _dataLayer.get(); }
    void setDataLayer(platform::Ref<TAGDataLayer> dataLayer) { _dataLayer = std::move(dataLayer); }

private:
    TAGDataLayerWrite() : TAGTrackingTag(kFunctionId, {valueKey()}) {}

    platform::Ref<TAGDataLayer> _dataLayer;
};
