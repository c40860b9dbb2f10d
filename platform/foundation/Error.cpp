/*
 * Builds error values and renders them as text. Both text forms read the description through
 * detail(), so a missing or non-string entry falls back to a sentence made of domain and code.
 */
#include "platform/foundation/Error.h"

namespace platform {

Error::Error(std::string domain, std::int64_t code, Value::Dictionary details)
    : _domain(std::move(domain)), _code(code), _details(std::move(details)) {}

Error::Error(std::string domain, std::int64_t code, const std::string& localizedDescription)
    : _domain(std::move(domain)), _code(code) {
    _details[kLocalizedDescriptionKey] = localizedDescription;
}

const Value& Error::detail(const std::string& key) const {
    auto it = _details.find(key);
    return it == _details.end() ? Value::null() : it->second;
}

Object* Error::object(const std::string& key) const {
    auto it = _objects.find(key);
    return it == _objects.end() ? nullptr : it->second.get();
}

void Error::setObject(const std::string& key, Object* object) {
    // Null erases, so an error whose object was cleared compares equal to one that never had it.
    if (object)
        _objects[key] = Ref<Object>(object);
    else
        _objects.erase(key);
}

std::string Error::localizedDescription() const {
    const Value& text = detail(kLocalizedDescriptionKey);
    if (text.isString()) return text.string();
    return "The operation couldn't be completed. (" + _domain + " error " + std::to_string(_code) + ".)";
}

std::string Error::description() const {
    std::string out =
        "Error Domain=" + _domain + " Code=" + std::to_string(_code) + " \"" + localizedDescription() + "\"";
    // UserInfo appears when the quoted text leaves something out: a lone string description adds
    // none, but a lone description holding a number does.
    bool onlyDescription = _details.empty() || (_details.size() == 1 && detail(kLocalizedDescriptionKey).isString());
    if (!onlyDescription) out += " UserInfo=" + Value(_details).description();
    return out;
}

}  // namespace platform
