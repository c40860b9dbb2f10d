// Mail on this platform: there is no mail composer, so canSendMail answers
// no and callers take their other path; a message a person asked to write
// goes to their own mail program as a "mailto:" address, through the
// application's address opener.
//
//   if (!platform::Mail::canSendMail())
//       platform::Mail::openMailAddress({"help@example.org"}, "Hello", "Some text");
#pragma once

#include <string>
#include <vector>

namespace platform {

class Mail {
public:
    static bool canSendMail() { return false; }
    // The address: recipients, subject and body percent-encoded, so that
    // nothing in them can add fields or recipients of its own.
    static std::string mailtoAddress(const std::vector<std::string>& to, const std::string& subject,
                                     const std::string& body);
    // Hands the address to the application's opener; false when it refused.
    static bool openMailAddress(const std::vector<std::string>& to, const std::string& subject,
                                const std::string& body);
};

}  // namespace platform
