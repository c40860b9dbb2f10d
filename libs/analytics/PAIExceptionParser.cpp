/*
 * Names an exception, records the current stack and condenses both into a short text.
 * callStackSymbols writes each frame as a line of blank-separated parts and symbolFromStackFrame
 * splits it again by position, so the two must change together. exceptionDescription puts the
 * symbols below the name; the reason is recorded but does not enter that text.
 */
#include "analytics/PAIExceptionParser.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <sstream>

#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UTF16.h"

namespace {

// __cxa_demangle allocates its result with malloc, hence the free. For a name that is not mangled,
// such as a C function's, it fails and the name is returned unchanged.
std::string demangled(const char* name) {
    int status = 0;
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string result = (status == 0 && out) ? out : name;
    std::free(out);
    return result;
}

std::string withoutSpaces(std::string s) {
    std::string out;
    for (char c : s)
        if (c != ' ') out += c;
    return out;
}

}  // namespace

PAIException PAIException::fromExceptionPointer(const std::exception_ptr& exception) {
    PAIException e;
    // An exception_ptr carries no stack, so these are the frames of this call. They lead to the
    // throw only if the stack has not been unwound yet.
    e.callStackSymbols = PAIExceptionParser::callStackSymbols();
    try {
        // Rethrowing lets the handlers below find out the type. A null pointer must not be
        // rethrown, so it falls through to the general name.
        if (exception) std::rethrow_exception(exception);
        e.name = "Unknown exception";
    } catch (const platform::Exception& named) {
        // Must stay ahead of the std::exception handler, which would take this type first if it
        // derives from it.
        e.name = named.name();
        e.reason = named.reason();
    } catch (const std::exception& standard) {
        // typeid on the reference gives the thrown type, so a std::runtime_error is named as such
        // and not as std::exception.
        e.name = demangled(typeid(standard).name());
        e.reason = standard.what();
    } catch (...) {
        e.name = "Unknown exception";
    }
    return e;
}

std::string PAIExceptionParser::exceptionDescription(const PAIException& exception, unsigned maxLength) {
    std::string text = exception.name;
    const auto& frames = exception.callStackSymbols;
    bool traced = false;
    // In a stack from fromExceptionPointer the first two entries are that function and its caller,
    // so they are left out.
    for (std::size_t i = 2; i < frames.size(); ++i) {
        // Only saves work; the exact cut comes after the loop. With a limit of 10, "Error" grows
        // past it with the first symbol and ends as "Error\nTrac".
        if (maxLength != 0 && platform::utf16Length(text) >= maxLength) break;
        std::optional<std::string> symbol = symbolFromStackFrame(frames[i]);
        if (!symbol) continue;
        // The heading waits for the first usable symbol, so a stack without one leaves just the
        // name.
        if (!traced) {
            text += "\nTrace:";
            traced = true;
        }
        text += "\n" + *symbol;
    }
    if (maxLength != 0 && platform::utf16Length(text) > maxLength) text = platform::utf16Substring(text, 0, maxLength);
    return text;
}

std::optional<std::string> PAIExceptionParser::symbolFromStackFrame(const std::string& frame) {
    std::vector<std::string> parts;
    std::istringstream in(frame);
    for (std::string part; in >> part;) parts.push_back(part);
    if (parts.size() < 4) return std::nullopt;
    if (parts[3] == "+[NSException") return std::nullopt;
    // An Objective-C symbol contains a blank: "-[View draw] + 12" arrives as "-[View" and "draw]"
    // and is joined again. For "foo(int) + 12" the next part is the plus sign, so the symbol
    // stands alone.
    if (parts.size() > 4 && parts[4] != "+") return parts[3] + " " + parts[4];
    return parts[3];
}

std::vector<std::string> PAIExceptionParser::callStackSymbols() {
    // Frames beyond the 64 innermost are not recorded.
    void* addresses[64];
    int count = backtrace(addresses, 64);
    std::vector<std::string> lines;
    // Frame 0 is this function; the caller's frame comes first.
    for (int i = 1; i < count; ++i) {
        Dl_info info{};
        std::string image = "???";
        std::string symbol;
        std::uintptr_t offset = 0;
        auto address = reinterpret_cast<std::uintptr_t>(addresses[i]);
        if (dladdr(addresses[i], &info) != 0) {
            if (info.dli_fname) {
                image = info.dli_fname;
                std::size_t slash = image.rfind('/');
                if (slash != std::string::npos) image.erase(0, slash + 1);
            }
            if (info.dli_sname) {
                symbol = withoutSpaces(demangled(info.dli_sname));
                offset = address - reinterpret_cast<std::uintptr_t>(info.dli_saddr);
            } else if (info.dli_fbase) {
                // Without a symbol the offset counts from the start of the image.
                offset = address - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
            }
        }
        // The address stands in for a missing symbol, so the line keeps its fourth part.
        if (symbol.empty()) symbol = platform::format("0x%zx", static_cast<std::size_t>(address));
        // The image name loses its blanks too, as "My App" would otherwise shift the symbol to a
        // later part.
        lines.push_back(platform::format("%-4d%-35s 0x%016zx %s + %zu", i - 1, withoutSpaces(image).c_str(),
                                         static_cast<std::size_t>(address), symbol.c_str(),
                                         static_cast<std::size_t>(offset)));
    }
    return lines;
}
