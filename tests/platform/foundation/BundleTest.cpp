/*
 * Builds a small bundle folder on disk for each test and checks what the bundle code finds in it:
 * resources by name, type and subdirectory, localised strings, the information list, and the
 * process's main bundle. The fixture writes the files and opens the bundle; most tests then
 * compare returned paths with absolute ones made by its path helper, and others add folders beside
 * the bundle and open those. The preferred languages and the main bundle path are shared by the
 * whole process, so the fixture sets the languages before each test and resets both after it. The
 * last test replaces the main bundle while a second thread reads it.
 */
#include "platform/foundation/Bundle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/foundation/Locale.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "support/TestSupport.h"
#include "support/platform/ScopedEnv.h"

namespace bundle_test_cpp {

using namespace platform;
using knot_test::ScopedEnv;
using knot_test::TempDir;
namespace fs = std::filesystem;

namespace {

// The parent folders come first because an ofstream creates none. The stream is a temporary, so
// the file is flushed and closed when the statement ends and can be read at once. Binary mode
// keeps the bytes as given.
void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The test of the XML form counts exactly these three keys, so a key added here changes its
// expected count. The app ID is a string element, which is why it is compared with the text
// "12345" and not with a number.
const char* kInfoXML = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>com.example.knotterbeast</string>
	<key>KithAppID</key>
	<string>12345</string>
	<key>UIRequiresFullScreen</key>
	<true/>
</dict>
</plist>
)";

// A bundle with a file at each place a lookup can reach, and a secret beside
// it that no lookup may reach.
class BundleTest : public ::testing::Test {
protected:
    // German is pinned first so that localised results don't depend on the machine's settings. The
    // name a.png stands in the root, in Sub and in de.lproj to show which one wins; c.png is in
    // Sub alone to show that a lookup doesn't descend by itself; hint.png is only in the language
    // folders. A failed assertion here skips the test's body, but TearDown still runs.
    void SetUp() override {
        Locale::setPreferredLanguages({"de"});
        root = dir.path() / "App.bundle";
        writeText(root / "Info.plist", kInfoXML);
        writeText(root / "a.png", "png");
        writeText(root / "b.png", "png");
        writeText(root / "music.mp3", "mp3");
        writeText(root / "archive.pvr.gz", "gz");
        writeText(root / "Sub" / "a.png", "sub png");
        writeText(root / "Sub" / "c.png", "sub png");
        writeText(root / "sounds" / "pop.wav", "wav");
        writeText(root / "Settings.bundle" / "Root.plist", "<plist/>");
        writeText(root / "de.lproj" / "hint.png", "de hint");
        writeText(root / "de.lproj" / "a.png", "de a");
        writeText(root / "en.lproj" / "hint.png", "en hint");
        writeText(root / "en.lproj" / "only-en.txt", "en");
        writeText(dir.path() / "secret.txt", "secret");
        bundle = Ref<Bundle>(Bundle::bundleWithPath(root.string()));
        ASSERT_TRUE(bundle);
    }
    // Runs after the test's own locals are gone, so an environment variable set by a ScopedEnv in
    // the body has already been put back when the main bundle path is cleared.
    void TearDown() override {
        Locale::resetPreferredLanguages();
        Bundle::setMainBundlePath({});
    }

    // The tests compare whole strings, so a lookup must return the bundle's folder joined with the
    // relative path and nothing rewritten.
    std::string at(const std::string& relative) const { return (root / relative).string(); }

    // Declared first and so destroyed last: the bundle is released before the folder it was opened
    // on goes.
    TempDir dir;
    fs::path root;
    Ref<Bundle> bundle;
};

// The type may come apart, with a leading dot, or inside the name: "a" with "png", "a" with ".png"
// and "a.png" with no type all give a.png. An extension is never guessed, so "a" with no type
// finds nothing, and neither does an empty name. A folder can be a resource too, as
// Settings.bundle is.
TEST_F(BundleTest, ResourceLookup) {
    struct Case {
        const char* name;
        const char* type;
        const char* subdirectory;
        // Relative to the bundle's root; nullopt where the lookup must find nothing.
        std::optional<std::string> found;
    };
    const Case cases[] = {
        {"a", "png", "", "a.png"},
        {"a.png", "", "", "a.png"},
        {"a", ".png", "", "a.png"},
        {"archive.pvr", "gz", "", "archive.pvr.gz"},
        {"a", "png", "Sub", "Sub/a.png"},
        {"a.png", "", "Sub/", "Sub/a.png"},
        {"c", "png", "", std::nullopt},
        {"sounds/pop", "wav", "", "sounds/pop.wav"},
        {"Settings", "bundle", "", "Settings.bundle"},
        {"Root", "plist", "Settings.bundle", "Settings.bundle/Root.plist"},
        {"a", "jpg", "", std::nullopt},
        {"a", "", "", std::nullopt},
        {"missing", "png", "", std::nullopt},
        {"a", "png", "NoSuchFolder", std::nullopt},
        {"", "png", "", std::nullopt},
        {"", "", "", std::nullopt},
        // The folder itself wins over a localisation folder ...
        {"a", "png", "", "a.png"},
        // ... which answers for what the folder lacks, preferred language first,
        {"hint", "png", "", "de.lproj/hint.png"},
        // then the development region.
        {"only-en", "txt", "", "en.lproj/only-en.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.type + " / " + c.subdirectory);
        auto path = bundle->pathForResource(c.name, c.type, c.subdirectory);
        if (c.found)
            EXPECT_EQ(path, at(*c.found));
        else
            EXPECT_EQ(path, std::nullopt);
    }
    // Leaving out the subdirectory means the same as passing an empty one.
    EXPECT_EQ(bundle->pathForResource("a", "png"), at("a.png"));
}

// The languages change after the bundle was opened, so a lookup has to consult them on every call
// and not keep those in force at opening.
TEST_F(BundleTest, LocalisedLookupFollowsPreferredLanguages) {
    // There is no en-GB.lproj. The region is dropped and en tried before the next language, or the
    // German file would be found here.
    Locale::setPreferredLanguages({"en-GB", "de"});
    EXPECT_EQ(bundle->pathForResource("hint", "png"), at("en.lproj/hint.png"));  // en-GB falls back to en
    // Neither fr.lproj nor a development region in the information list exists, and the lookup
    // still ends at en.lproj.
    Locale::setPreferredLanguages({"fr"});
    EXPECT_EQ(bundle->pathForResource("hint", "png"), at("en.lproj/hint.png"));  // development region
    Locale::setPreferredLanguages({});
    EXPECT_EQ(bundle->pathForResource("hint", "png"), at("en.lproj/hint.png"));
}

// One table file is chosen by language, then the key is looked up in that file alone. "Only
// English" is in the English table, but the German one is chosen, so the key itself comes back. A
// key that is absent or whose entry is no string gives the passed default, or the key where that
// default is empty.
TEST_F(BundleTest, LocalisedStringsComeFromThePreferredLanguagesTable) {
    const auto table = [](const char* entries) {
        return std::string("<plist version=\"1.0\"><dict>") + entries + "</dict></plist>";
    };
    writeText(root / "de.lproj" / "Localizable.strings",
              table("<key>For Parents</key><string>Für Eltern</string><key>Number</key><integer>3</integer>"));
    writeText(root / "en.lproj" / "Localizable.strings",
              table("<key>For Parents</key><string>For Parents</string><key>Only English</key><string>E</string>"));
    // Only English has this table, so with German preferred the choice falls through to en.lproj
    // for the file as a whole.
    writeText(root / "en.lproj" / "Menu.strings", table("<key>Share</key><string>Tell a friend</string>"));
    writeText(root / "en.lproj" / "Broken.strings", "not a property list");
    struct Case {
        const char* key;
        const char* value;
        const char* table;
        const char* expected;
    } cases[] = {
        {"For Parents", "", "", "Für Eltern"},     // the preferred language's table
        {"Only English", "", "", "Only English"},  // tables are not merged across languages
        {"Missing", "", "", "Missing"},
        {"Missing", "Default", "", "Default"},
        {"Number", "", "", "Number"},  // not a string
        {"Share", "", "Menu", "Tell a friend"},
        {"Share", "", "Absent", "Share"},
        {"Share", "", "Broken", "Share"},
    };
    // Must exist before the lookups, since the message about the broken table is logged while they
    // run.
    LogCapture log;
    for (const Case& c : cases)
        EXPECT_EQ(bundle->localizedStringForKey(c.key, c.value, c.table), c.expected) << c.key << " in " << c.table;
    EXPECT_TRUE(log.contains("Broken.strings is no dictionary property list"));
}

// The secret file really exists beside the bundle, so an empty answer comes from the boundary and
// not from a missing file. For example, the subdirectory "Sub/../.." joined to the root is the
// temporary folder that holds secret.txt. The type is checked as well: "a" with
// "/../../secret.txt" would resolve to the same file.
TEST_F(BundleTest, NamesAndFoldersCannotLeaveTheBundle) {
    struct Case {
        std::string name, type, subdirectory;
    };
    // An absolute path is a case of its own: joining one to a std::filesystem path replaces the
    // left side, with no ".." needed.
    const std::string outside = dir.path().string();
    const Case cases[] = {
        {"../secret", "txt", ""},        {"../secret.txt", "", ""},       {"secret", "txt", ".."},
        {"secret.txt", "", "Sub/../.."}, {"Sub/../../secret", "txt", ""}, {outside + "/secret", "txt", ""},
        {"secret", "txt", outside},      {"passwd", "", "/etc"},          {"/etc/passwd", "", ""},
        {"a", "/../../secret.txt", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " / " + c.type + " / " + c.subdirectory);
        EXPECT_EQ(bundle->pathForResource(c.name, c.type, c.subdirectory), std::nullopt);
    }
    // Listing a folder keeps the same boundary as looking up one name; the parent folder does hold
    // a txt file that would otherwise be listed.
    EXPECT_TRUE(bundle->pathsForResourcesOfType("txt", "..").empty());
    EXPECT_TRUE(bundle->pathsForResourcesOfType("", outside).empty());
}

// Each file name is listed once, from the place a lookup would find it: de.lproj/a.png is hidden
// by the root's a.png, and hint.png comes from de.lproj and not from en.lproj too.
TEST_F(BundleTest, ResourcesOfTypeAreSortedAndIncludeLocalisedOnes) {
    EXPECT_EQ(bundle->pathsForResourcesOfType("png"),
              (std::vector<std::string>{at("a.png"), at("b.png"), at("de.lproj/hint.png")}));
    EXPECT_EQ(bundle->pathsForResourcesOfType("png", "Sub"),
              (std::vector<std::string>{at("Sub/a.png"), at("Sub/c.png")}));
    // The type is matched against the last extension, so archive.pvr.gz counts as gz.
    EXPECT_EQ(bundle->pathsForResourcesOfType("gz"), (std::vector<std::string>{at("archive.pvr.gz")}));
    EXPECT_TRUE(bundle->pathsForResourcesOfType("ogg").empty());
    EXPECT_TRUE(bundle->pathsForResourcesOfType("png", "NoSuchFolder").empty());

    auto everything = bundle->pathsForResourcesOfType("", "sounds");
    EXPECT_EQ(everything, (std::vector<std::string>{at("sounds/pop.wav")}));
    // An empty type lists everything, folders included, but a language folder is a place to search
    // and not a resource itself.
    auto top = bundle->pathsForResourcesOfType("");
    EXPECT_EQ(std::count(top.begin(), top.end(), at("de.lproj")), 0);
    EXPECT_EQ(std::count(top.begin(), top.end(), at("Settings.bundle")), 1);
}

TEST_F(BundleTest, InfoDictionaryInXMLForm) {
    EXPECT_EQ(bundle->bundleIdentifier(), "com.example.knotterbeast");
    EXPECT_EQ(bundle->objectForInfoDictionaryKey("KithAppID"), Value("12345"));
    EXPECT_EQ(bundle->objectForInfoDictionaryKey("UIRequiresFullScreen"), Value(true));
    EXPECT_TRUE(bundle->objectForInfoDictionaryKey("KithClientToken").isNull());
    EXPECT_EQ(bundle->infoDictionary().count(), 3u);
    EXPECT_EQ(bundle->bundlePath(), root.string());
    EXPECT_EQ(bundle->resourcePath(), root.string());
}

// The whole dictionary must come back equal, so the 7 has to stay a number and not become text.
TEST_F(BundleTest, InfoDictionaryInBinaryForm) {
    fs::path other = dir.path() / "Binary.bundle";
    fs::create_directories(other);
    Value info = Value::Dictionary{{"CFBundleIdentifier", "org.example.binary"}, {"Version", 7}};
    ASSERT_TRUE(writePropertyList(info, (other / "Info.plist").string(), PropertyListFormat::Binary));
    Ref<Bundle> b(Bundle::bundleWithPath(other.string()));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->infoDictionary(), info);
    EXPECT_EQ(b->bundleIdentifier(), "org.example.binary");
}

// A bundle without a usable list still opens and gives an empty dictionary, never null, so callers
// can ask for keys without a check. A missing list is ordinary and silent; one that is there but
// unusable is logged.
TEST_F(BundleTest, MissingOrUnusableInfoDictionaryIsEmpty) {
    struct Case {
        const char* name;
        std::optional<std::string> contents;
        bool logged;
    };
    const Case cases[] = {
        {"missing", std::nullopt, false},
        {"garbage", std::string("not a property list \x01\x02"), true},
        {"not a dictionary", std::string("<plist version=\"1.0\"><array><string>x</string></array></plist>"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path folder = dir.path() / c.name;
        fs::create_directories(folder);
        if (c.contents) writeText(folder / "Info.plist", *c.contents);
        // Started before the bundle is opened, so a message is caught whether the list is read on
        // opening or on first use.
        LogCapture capture;
        Ref<Bundle> b(Bundle::bundleWithPath(folder.string()));
        ASSERT_TRUE(b);
        EXPECT_TRUE(b->infoDictionary().isDictionary());
        EXPECT_EQ(b->infoDictionary().count(), 0u);
        EXPECT_EQ(b->bundleIdentifier(), std::nullopt);
        EXPECT_EQ(!capture.lines().empty(), c.logged);
    }
}

// The program's names come from its information list; what could not name a
// file is passed over, and without any the executable names the program.
TEST_F(BundleTest, ApplicationAndDisplayNamesComeFromTheInformationList) {
    // The application name is tried as executable, then bundle name, then the running program's
    // file name. The display name is tried as display name, bundle name, then that same file name,
    // and may hold a slash: "Beast/ly" is shown as it is but can't name the application. An
    // executable given as the number 7 counts as absent.
    struct Case {
        const char* name;
        Value::Dictionary info;
        std::string application;
        std::string display;
    };
    // Read from the running process, since the fallback is whatever this test binary is called.
    const std::string exe = fs::read_symlink("/proc/self/exe").filename().string();
    const Case cases[] = {
        {"all",
         {{"CFBundleExecutable", "beastly"}, {"CFBundleName", "Beastly"}, {"CFBundleDisplayName", "Beastly!"}},
         "beastly",
         "Beastly!"},
        {"name only", {{"CFBundleName", "Beastly"}}, "Beastly", "Beastly"},
        {"unsafe executable", {{"CFBundleExecutable", "../up"}, {"CFBundleName", "Beastly"}}, "Beastly", "Beastly"},
        {"unsafe name", {{"CFBundleName", "Beast/ly"}}, exe, "Beast/ly"},
        {"none", {{"CFBundleExecutable", 7}}, exe, exe},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path folder = dir.path() / c.name;
        fs::create_directories(folder);
        ASSERT_TRUE(writePropertyList(Value(c.info), (folder / "Info.plist").string(), PropertyListFormat::XML));
        Ref<Bundle> b(Bundle::bundleWithPath(folder.string()));
        ASSERT_TRUE(b);
        EXPECT_EQ(b->applicationName(), c.application);
        EXPECT_EQ(b->displayName(), c.display);
    }
}

// Something that is a file, or an empty path, is reported just as a missing folder is. The three
// errors separate no folder, a folder without a list, and a list that can't be read.
TEST_F(BundleTest, CheckFolderWantsAFolderWithAnInformationList) {
    fs::create_directories(dir.path() / "plain");
    fs::create_directories(dir.path() / "garbled");
    writeText(dir.path() / "garbled" / "Info.plist", "not a property list \x01\x02");
    struct Case {
        std::string path;
        std::optional<BundleError> error;
        // The beginning the description must have, not all of it, so a case can leave out the path
        // or the detail that follows.
        std::string says;
    };
    const Case cases[] = {
        {root.string(), std::nullopt, ""},
        {dir.file("nowhere"), BundleError::NoFolder, "no such folder: " + dir.file("nowhere")},
        {dir.file("secret.txt"), BundleError::NoFolder, "no such folder: "},
        {"", BundleError::NoFolder, "no such folder: "},
        {dir.file("plain"), BundleError::NoInfo, dir.file("plain") + " holds no bundle: it has no Info.plist"},
        {dir.file("garbled"), BundleError::UnreadableInfo, dir.file("garbled") + " holds no bundle: its Info.plist"},
    };
    LogCapture quiet;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::optional<Error> error = Bundle::checkFolder(c.path);
        // Fatal on purpose of what follows: the expected error is dereferenced below, which needs
        // both sides to agree that there is one.
        ASSERT_EQ(error.has_value(), c.error.has_value());
        if (!error) continue;
        EXPECT_EQ(error->domain(), kBundleErrorDomain);
        EXPECT_EQ(error->code(), static_cast<std::int64_t>(*c.error));
        EXPECT_EQ(error->localizedDescription().rfind(c.says, 0), 0u) << error->localizedDescription();
    }
}

// Here a missing folder gives null, unlike the main bundle, which is there even over a missing
// folder.
TEST_F(BundleTest, BundleWithPathNeedsAnExistingFolder) {
    EXPECT_EQ(Bundle::bundleWithPath(dir.file("nowhere")), nullptr);
    EXPECT_EQ(Bundle::bundleWithPath(dir.file("secret.txt")), nullptr);
    EXPECT_EQ(Bundle::bundleWithPath(""), nullptr);
}

TEST_F(BundleTest, MainBundleFollowsTheSetPathThenTheEnvironment) {
    Bundle::setMainBundlePath(root.string());
    Ref<Bundle> main = Bundle::mainBundle();
    ASSERT_NE(main, nullptr);
    // Repeated calls share one object until the path is set again.
    EXPECT_EQ(main.get(), Bundle::mainBundle().get());
    EXPECT_EQ(main->bundlePath(), root.string());
    EXPECT_EQ(main->bundleIdentifier(), "com.example.knotterbeast");

    fs::path other = dir.path() / "FromEnv";
    fs::create_directories(other);
    ScopedEnv env{{"KNOT_BUNDLE", other.c_str()}};
    // Clearing the path drops the bundle made from it, so the next call looks afresh and reaches
    // the variable. The new folder has no list, and the absent identifier below shows that nothing
    // of the old bundle is left.
    Bundle::setMainBundlePath({});
    EXPECT_EQ(Bundle::mainBundle()->bundlePath(), other.string());
    EXPECT_EQ(Bundle::mainBundle()->bundleIdentifier(), std::nullopt);
}

TEST_F(BundleTest, MainBundleOverAMissingFolderFindsNothing) {
    LogCapture capture;
    Bundle::setMainBundlePath(dir.file("gone"));
    Ref<Bundle> main = Bundle::mainBundle();
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(capture.contains("does not exist"));
    EXPECT_EQ(main->pathForResource("a", "png"), std::nullopt);
    EXPECT_EQ(main->infoDictionary().count(), 0u);
}

TEST_F(BundleTest, AReaderOnAnotherThreadKeepsTheMainBundleItReadsWhileItIsReplaced) {
    // Two bundles whose information lists say which they are.
    const fs::path folders[] = {dir.path() / "One.bundle", dir.path() / "Two.bundle"};
    // Long runs of a single letter, so a read that mixed the two bundles or touched released
    // memory would match neither name.
    const std::string names[] = {std::string(200, 'a'), std::string(200, 'b')};
    for (int i = 0; i < 2; ++i) {
        fs::create_directories(folders[i]);
        ASSERT_TRUE(writePropertyList(Value::Dictionary{{"Name", names[i]}}, (folders[i] / "Info.plist").string(),
                                      PropertyListFormat::XML));
    }
    Bundle::setMainBundlePath(folders[0].string());
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::atomic<long> wrong{0};
    std::thread reader([&] {
        while (!stop) {
            // The handle returned by mainBundle keeps that bundle alive until this statement ends;
            // the value is held in a variable of its own because the bundle may be replaced right
            // after.
            const Value name = Bundle::mainBundle()->objectForInfoDictionaryKey("Name");
            if (name.string() != names[0] && name.string() != names[1]) ++wrong;
            ++reads;
        }
    });
    for (int round = 0; round < 200; ++round) {
        // Each bundle is read at least once before it is replaced.
        const long before = reads;
        // Two more reads are awaited, because the first may have begun before the last
        // replacement. With 5 reads counted, the sixth may still be of the old bundle, but the
        // seventh began after it.
        const bool read = knot_test::waitUntil([&] { return reads > before + 1; });
        // Round 0 sets the second folder, round 1 the first, and so on, so each round really
        // changes the bundle.
        Bundle::setMainBundlePath(folders[(round + 1) % 2].string());
        // Leaves the loop and not the test: returning with the reader still joinable would end the
        // whole program.
        if (!read) break;
    }
    // Has to come before the join, as the reader loops until it sees this.
    stop = true;
    reader.join();
    // Each full round waits for at least two reads, so 200 rounds make at least 400 and this bound
    // is passed with room to spare.
    EXPECT_GT(reads.load(), 200);
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

}  // namespace bundle_test_cpp
