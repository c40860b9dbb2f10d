// What the three labels (KNLabelAtlas, KNLabelBMFont, KNLabelTTF) share: their
// text, read and replaced through one interface, so that a label menu item can
// change the text of whichever label it holds.
#pragma once

#include <string>

class KNLabelProtocol {
public:
    // UTF-8 text. Setting the text the label already shows changes nothing.
    virtual void setString(const std::string& string) = 0;
    virtual std::string string() const = 0;

protected:
    ~KNLabelProtocol() = default;
};
