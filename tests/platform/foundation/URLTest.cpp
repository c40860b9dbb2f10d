/*
 * Checks percent escaping and unescaping, the building and parsing of query strings, and the
 * splitting of a URL into its parts. The tests share no state: each feeds in literal text and
 * compares the result, and the tables run under SCOPED_TRACE so that a failure names its row.
 * Where two functions undo each other, the output of one goes into the other, and escaped text is
 * also passed to the URL parser to show that the two agree on what is allowed.
 */
#include "platform/foundation/URL.h"

#include <gtest/gtest.h>

namespace url_test_cpp {

using namespace platform;

namespace {

TEST(URLTest, EscapingKeepsOnlyUnreservedCharactersByDefault) {
    // Escaping works on bytes, not characters: the two UTF-8 bytes of U+00E9 become two escapes,
    // "%C3%A9", with upper-case hex digits.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {":/?#[]@!$&'()*+,;=%\"", "%3A%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D%25%22"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {"\xE2\x80\x99", "%E2%80%99"},
        {"\xF0\x9F\x8E\x88", "%F0%9F%8E%88"},
        {"\n\x7f", "%0A%7F"},
    };
    for (const auto& [text, escaped] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(percentEscape(text), escaped);
        EXPECT_EQ(percentUnescape(escaped), std::string(text));
    }
    // The explicit length keeps the NUL inside the string; a plain literal would end at "a".
    EXPECT_EQ(percentEscape(std::string("a\0b", 3)), "a%00b");
}

TEST(URLTest, EscapingWithACallerGivenSet) {
    // The given set adds to the unreserved characters and does not replace them: "." passes though
    // it is not listed, while "=" and the space are escaped.
    EXPECT_EQ(percentEscape("items[0].name=x y", "[]"), "items[0].name%3Dx%20y");
    EXPECT_EQ(percentEscape("http://h/p?a=1&b={\"$in\":2}", kURLReservedCharacters),
              "http://h/p?a=1&b=%7B%22$in%22:2%7D");
    // Only ASCII can be allowed; the bytes of other characters are always escaped.
    EXPECT_EQ(percentEscape("\xC3\xA9", "\xC3\xA9"), "%C3%A9");
}

TEST(URLTest, UnescapingRefusesBadEscapesAndInvalidUTF8) {
    // Two kinds of failure: a "%" without two hex digits after it, and well-formed escapes whose
    // bytes are not UTF-8, such as "%C3" (a lead byte alone) or "%ED%A0%80" (a surrogate).
    const char* bad[] = {"%", "%4", "a%zz", "%G0", "100%", "%C3", "%FF", "%C3%28", "%ED%A0%80"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(percentUnescape(text));
    }
    // A literal "+" turns into a space only on request, but "%2B" gives a plus in both modes, so a
    // decoded plus must not be converted again.
    EXPECT_EQ(percentUnescape("a+b%2B"), "a+b+");
    EXPECT_EQ(percentUnescape("a+b%2B", PlusSign::Space), "a b+");
    EXPECT_EQ(percentUnescape("%c3%a9"), "\xC3\xA9");
    EXPECT_EQ(percentUnescape("%00"), std::string("\0", 1));
}

TEST(URLTest, QueryStringsAreBuiltInKeyOrder) {
    // A null gives a bare key ("none") while an empty string keeps its "=" ("empty="). Arrays and
    // data have no query form and are left out, and true is written as 1.
    Value::Dictionary parameters{
        {"z", "last"},
        {"a b", "x&y=z"},
        {"n", 42},
        {"r", 2.5},
        {"flag", true},
        {"none", Value()},
        {"when", Date(978307200)},
        {"skipped", Value::Array{1}},
        {"also skipped", Data{1}},
        {"empty", ""},
    };
    EXPECT_EQ(queryString(parameters),
              "a%20b=x%26y%3Dz&empty=&flag=1&n=42&none&r=2.5&when=2001-01-01T00%3A00%3A00Z&z=last");
    EXPECT_EQ(queryString({}), "");
}

TEST(URLTest, QueryStringsParseIntoADictionary) {
    // Covers the leading "?", the empty piece in "&&", a key without "=", a value holding "="
    // (only the first one splits), a repeated key whose last value wins, and a bad escape, which
    // is kept as written.
    Value::Dictionary parsed = parseQueryString("?a=1&b=x%20y&&c&d=e=f&a=2&bad=%zz&p=x+y");
    Value::Dictionary expected{{"a", "2"}, {"b", "x y"}, {"c", ""}, {"d", "e=f"}, {"bad", "%zz"}, {"p", "x+y"}};
    EXPECT_EQ(Value(parsed), Value(expected));
    EXPECT_EQ(parseQueryString("p=x+y", PlusSign::Space).at("p"), Value("x y"));
    EXPECT_TRUE(parseQueryString("").empty());
    EXPECT_TRUE(parseQueryString("&&").empty());

    // What is built parses back to the same strings.
    Value::Dictionary original{{"k", "v w"}, {"sym", ":/?#&=+%"}, {"uni", "\xC3\xA9"}};
    EXPECT_EQ(Value(parseQueryString(queryString(original))), Value(original));
}

TEST(URLTest, ParsesTheParts) {
    // Only the scheme is lower-cased. The host keeps its case, the path and query stay escaped,
    // and string() gives back the text as it was parsed.
    auto url = URL::parse("HTTP://user:pw@Example.com:8080/a/b%20c?x=1&y=2#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "http");
    EXPECT_EQ(url->user(), "user:pw");
    EXPECT_EQ(url->host(), "Example.com");
    EXPECT_EQ(url->port(), 8080);
    EXPECT_EQ(url->path(), "/a/b%20c");
    EXPECT_EQ(url->query(), "x=1&y=2");
    EXPECT_EQ(url->fragment(), "frag");
    EXPECT_EQ(url->string(), "HTTP://user:pw@Example.com:8080/a/b%20c?x=1&y=2#frag");
    EXPECT_EQ(url->queryParameters().at("y"), Value("2"));

    struct Case {
        const char* text;
        const char* scheme;
        const char* host;
        int port;  // -1: none
        const char* path;
        bool query;
        bool fragment;
    };
    const Case cases[] = {
        {"http://127.0.0.1/", "http", "127.0.0.1", -1, "/", false, false},
        {"https://h", "https", "h", -1, "", false, false},
        {"http://[::1]:80/p", "http", "::1", 80, "/p", false, false},
        {"http://h:/p", "http", "h", -1, "/p", false, false},
        {"fb123://bridge/share?x", "fb123", "bridge", -1, "/share", true, false},
        {"mailto:someone@example.com", "mailto", "", -1, "someone@example.com", false, false},
        {"/relative/path?q#", "", "", -1, "/relative/path", true, true},
        {"a/b:c", "", "", -1, "a/b:c", false, false},
        {"?only=query", "", "", -1, "", true, false},
        {"file:///tmp/x", "file", "", -1, "/tmp/x", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto u = URL::parse(c.text);
        ASSERT_TRUE(u);
        EXPECT_EQ(u->scheme(), c.scheme);
        EXPECT_EQ(u->host(), c.host);
        EXPECT_EQ(u->port().has_value(), c.port >= 0);
        if (c.port >= 0) {
            EXPECT_EQ(*u->port(), c.port);
        }
        EXPECT_EQ(u->path(), c.path);
        EXPECT_EQ(u->hasQuery(), c.query);
        EXPECT_EQ(u->hasFragment(), c.fragment);
    }
}

TEST(URLTest, RefusesWhatCannotStandInAURL) {
    // The port rows fail for range (99999 is above 65535) and for a non-digit; the bracket rows
    // fail for a missing "]" and for text other than a port or path after it.
    const char* bad[] = {
        "",
        "http://h/a b",
        "http://h/\"q\"",
        "http://h/{x}",
        "http://h/caf\xC3\xA9",
        "http://h/%zz",
        "http://h/%4",
        "http://h:99999/",
        "http://h:8x/",
        "http://[::1/",
        "http://[::1]x/",
        "http://h/\n",
        "http://h/a|b",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(URL::parse(text));
    }
    // Escaping such text first makes it acceptable.
    EXPECT_TRUE(URL::parse("http://h/" + percentEscape("{\"a\": \"caf\xC3\xA9\"}", kURLReservedCharacters)));
}

}  // namespace

}  // namespace url_test_cpp
