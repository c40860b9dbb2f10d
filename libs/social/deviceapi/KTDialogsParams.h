// What a native dialog asks the network's application to do: one small
// parameter object per dialog kind, which knows its bridge method, checks
// itself and turns itself into the method arguments that travel in the
// bridge URL.
//
//   platform::Ref<KTLinkShareParams> p(make<KTLinkShareParams>());
//   p->setLink(*platform::URL::parse("https://example.org/kite"));
//   if (auto error = p->validate()) ...                  // code 7, with a reason
//   KTAppBridgeValue::Dictionary args = p->dictionaryMethodArgs();
//
// Graph objects inside an action are dictionaries here: marked for creation
// when they carry both "ktsdk:create_object" and "type".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/URL.h"
#include "social/deviceapi/KTAppBridgeScheme.h"
#include "social/deviceapi/KTAppBridgeTypeToJSONConverter.h"

// The key under which a dialog error names its reason: prefix + ":DialogReasonKey".
std::string KTErrorDialogReasonKey();

class KTDialogsParams : public platform::Object {
public:
    // The bridge method; the base asserts "You must override methodName in a subclass".
    virtual std::string methodName() const;
    // The base asserts "You must override dictionaryMethodArgs in a subclass".
    virtual KTAppBridgeValue::Dictionary dictionaryMethodArgs() const;
    // Nothing when valid, else an error of code 7.
    virtual std::optional<platform::Error> validate() const { return std::nullopt; }

protected:
    static platform::Error invalid(const std::string& reason, const std::optional<std::string>& text);
};

class KTLinkShareParams : public KTDialogsParams {
public:
    bool initWithLink(const std::optional<platform::URL>& link, const std::optional<std::string>& name,
                      const std::optional<std::string>& caption, const std::optional<std::string>& description,
                      const std::optional<platform::URL>& picture);

    const std::optional<platform::URL>& link() const { return _link; }
    // Only "http" and "https": another scheme stores nothing and logs once.
    void setLink(const std::optional<platform::URL>& link);
    const std::optional<platform::URL>& picture() const { return _picture; }
    void setPicture(const std::optional<platform::URL>& picture);
    std::optional<std::string> name, caption, linkDescription, ref;
    // User ids, or user objects (dictionaries with an "id").
    std::vector<platform::Value> friends;
    platform::Value place;
    bool dataFailuresFatal = false;

    std::string methodName() const override { return "share"; }
    KTAppBridgeValue::Dictionary dictionaryMethodArgs() const override;
    std::optional<platform::Error> validate() const override;

private:
    std::optional<platform::URL> _link, _picture;
};

class KTShareDialogParams : public KTLinkShareParams {};

class KTPhotoParams : public KTDialogsParams {
public:
    bool initWithPhotos(std::vector<KTAppBridgeValue> photos);
    std::vector<platform::Value> friends;
    platform::Value place;
    bool dataFailuresFatal = false;
    // Images; anything else fails validation.
    std::vector<KTAppBridgeValue> photos;

    std::string methodName() const override { return "share"; }
    KTAppBridgeValue::Dictionary dictionaryMethodArgs() const override;
    std::optional<platform::Error> validate() const override;
};

class KTShareDialogPhotoParams : public KTPhotoParams {};

class KTStoryActionParams : public KTDialogsParams {
public:
    bool initWithAction(std::optional<KTAppBridgeValue::Dictionary> action,
                        const std::optional<std::string>& actionType,
                        const std::optional<std::string>& previewPropertyName);
    std::optional<KTAppBridgeValue::Dictionary> action;
    std::optional<std::string> previewPropertyName, actionType;
    // Set by the dialog before validation; decides how objects for posting go.
    platform::Ref<KTAppBridgeScheme> bridgeScheme;

    KTAppBridgeValue actionValue() const { return action ? KTAppBridgeValue(*action) : KTAppBridgeValue(); }
    std::string methodName() const override { return "storyshare"; }
    KTAppBridgeValue::Dictionary dictionaryMethodArgs() const override;
    std::optional<platform::Error> validate() const override;

    // Whether the value is or holds an image at any depth.
    bool containsUIImages(const KTAppBridgeValue& value) const;
    // The "type" of an object marked for creation, else nothing.
    static std::optional<std::string> getPostedObjectTypeFromObject(const KTAppBridgeValue::Dictionary& object);
    // The "id", else the "url", else nothing.
    static std::optional<KTAppBridgeValue> getIdOrUrlFromObject(const KTAppBridgeValue::Dictionary& object);
    KTAppBridgeValue::Dictionary flattenGraphObjects(const KTAppBridgeValue::Dictionary& action) const;
    KTAppBridgeValue flattenObject(const KTAppBridgeValue& value) const;
};

class KTStoryActionShareDialogParams : public KTStoryActionParams {};

class KTLikeDialogParams : public KTDialogsParams {
public:
    std::optional<std::string> objectID;
    std::string methodName() const override { return "like"; }
    KTAppBridgeValue::Dictionary dictionaryMethodArgs() const override;
    std::optional<platform::Error> validate() const override;
};
