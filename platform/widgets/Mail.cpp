#include "platform/widgets/Mail.h"

#include <cstdio>

#include "platform/ui/Application.h"

namespace platform {

namespace {

// Everything but unreserved characters (and '@' in addresses) escaped.
std::string encode(const std::string& s, bool address) {
    std::string out;
    for (unsigned char c : s) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || (address && c == '@');
        if (plain) {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

}  // namespace

std::string Mail::mailtoAddress(const std::vector<std::string>& to, const std::string& subject,
                                const std::string& body) {
    std::string url = "mailto:";
    for (std::size_t i = 0; i < to.size(); ++i) url += (i ? "," : "") + encode(to[i], true);
    std::string query;
    if (!subject.empty()) query += "subject=" + encode(subject, false);
    if (!body.empty()) query += (query.empty() ? "" : "&") + std::string("body=") + encode(body, false);
    if (!query.empty()) url += "?" + query;
    return url;
}

bool Mail::openMailAddress(const std::vector<std::string>& to, const std::string& subject, const std::string& body) {
    return Application::sharedApplication()->openURL(mailtoAddress(to, subject, body));
}

}  // namespace platform
