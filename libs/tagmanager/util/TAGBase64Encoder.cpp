#include "tagmanager/util/TAGBase64Encoder.h"

#include "tagmanager/util/TAGPTMStringEncoding.h"

namespace {

// The encoders are made once; encoding and decoding change nothing in them,
// so every thread may share them, the program's end included: they live as
// long as the process.
platform::SharedInstance<TAGPTMStringEncoding> gStandard;
platform::SharedInstance<TAGPTMStringEncoding> gWebSafe;

const TAGPTMStringEncoding& standard() {
    return *gStandard.getMade(
        [] { return platform::Ref<TAGPTMStringEncoding>(TAGPTMStringEncoding::rfc4648Base64StringEncoding()); });
}

const TAGPTMStringEncoding& webSafe() {
    return *gWebSafe.getMade(
        [] { return platform::Ref<TAGPTMStringEncoding>(TAGPTMStringEncoding::rfc4648Base64WebsafeStringEncoding()); });
}

std::string withoutPadding(std::string text, bool noPadding) {
    if (noPadding) {
        while (!text.empty() && text.back() == '=') text.pop_back();
    }
    return text;
}

}  // namespace

std::string TAGBase64Encoder::encode(const platform::Data& bytes, bool noPadding) {
    return withoutPadding(standard().encode(bytes), noPadding);
}

std::string TAGBase64Encoder::encodeWebSafe(const platform::Data& bytes, bool noPadding) {
    return withoutPadding(webSafe().encode(bytes), noPadding);
}

std::optional<platform::Data> TAGBase64Encoder::decode(const std::string& text, bool) {
    return standard().decode(text);
}

std::optional<platform::Data> TAGBase64Encoder::decodeWebSafe(const std::string& text, bool) {
    return webSafe().decode(text);
}
