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
    // Appended piece by piece, never `"literal" + string`, on which GCC 12 at
    // -O3 gives a false -Wstringop-overflow inside the inlined insert.
    for (std::size_t i = 0; i < to.size(); ++i) url.append(i ? "," : "").append(encode(to[i], true));
    std::string query;
    if (!subject.empty()) query.append("subject=").append(encode(subject, false));
    if (!body.empty()) query.append(query.empty() ? "" : "&").append("body=").append(encode(body, false));
    if (!query.empty()) url.append("?").append(query);
    return url;
}

bool Mail::openMailAddress(const std::vector<std::string>& to, const std::string& subject, const std::string& body) {
    return Application::sharedApplication()->openURL(mailtoAddress(to, subject, body));
}

}  // namespace platform
