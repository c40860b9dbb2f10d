// The in-app login page as the session that opens it sees it. The page is a
// web dialog of the interface code (KTLoginDialog, ui/KTDialog.h), which sits
// above the session: it registers how a page is made with
// KTSession::setLoginDialogPresenter, so that the session never reaches up
// for it. The page answers the session through KTLoginDialogDelegate.
//
//   KTSession::setLoginDialogPresenter([](const std::string& url, const platform::Value::Dictionary& params,
//                                         KTLoginDialogDelegate* delegate) -> KTSessionLoginDialog* {
//       return platform::makeAutoreleased<KTLoginDialog>(...);   // a platform::Object, or null
//   });
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/Data.h"
#include "platform/foundation/Value.h"

class KTLoginDialogDelegate {
public:
    // The token, its expiry (nothing when the page gave none) and every
    // parameter of the final address.
    virtual void ktDialogLogin(const std::string& token, const std::optional<platform::Date>& expirationDate,
                               const platform::Value::Dictionary& params) = 0;
    // True when the user cancelled, false after an error.
    virtual void ktDialogNotLogin(bool cancelled) = 0;

protected:
    ~KTLoginDialogDelegate() = default;
};

// What the session asks of a page it opened. The implementation is also a
// platform::Object, which the session retains while the login runs.
class KTSessionLoginDialog {
public:
    virtual void showLoginPage() = 0;
    // Whether the page is still up, so that an answer may yet come from it.
    virtual bool isLoginPageUp() const = 0;
    // Takes the page away without a word to its delegate.
    virtual void dismissLoginPageQuietly() = 0;
    // The address the page opened, parameters included.
    virtual std::string loginPageURL() const = 0;

protected:
    ~KTSessionLoginDialog() = default;
};

// Makes (without showing) a login page for the dialog address `url` with the
// login's parameters, answering `delegate`: autoreleased, or null.
using KTLoginDialogPresenter = std::function<KTSessionLoginDialog*(
    const std::string& url, const platform::Value::Dictionary& params, KTLoginDialogDelegate* delegate)>;
