/*
 * Drives KNFileUtils over a temporary folder that stands in for a bundle, and checks which variant
 * of a file is chosen for a device profile and content scale. A typical test writes small files,
 * builds fresh utilities through the fixture, asks for a plain name and compares the path and
 * resolution number that come back. Profile and scale are process-wide, so they are set before the
 * utilities are made and put back after each test. Found paths are cached inside the utilities, so
 * a test that changes files or settings and asks for the same name again has to purge first.
 */
#include "knot2d/support/KNFileUtils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "knot2d/KNDirector.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/PropertyList.h"
#include "platform/ui/Device.h"
#include "support/TestSupport.h"

namespace kn_file_utils_test_cpp {

using platform::Ref;

namespace {

// A bundle folder made for the test, and file utilities over it for a device
// profile at a content scale.
class KNFileUtilsTest : public testing::Test {
protected:
    // The profile and the scale are globals that outlive the fixture. Without this reset, a test
    // ending on "ipad-retina" at 2 would hand that state to whichever test runs next.
    void TearDown() override {
        knContentScaleFactor = 1.0f;
        platform::Device::setCurrentProfile(platform::Device::profiles().front());
    }

    // Writes each name as a file below the temporary folder, with the name itself as its content.
    // Parent folders are made first because std::ofstream does not create them, so
    // "images/ball-ipad.png" needs "images" to exist already.
    void addFiles(const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            std::filesystem::path path = _dir.path() / name;
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path) << name;
        }
    }

    // Builds the absolute path as text without looking at the disk, so it also serves for files a
    // test has already deleted.
    std::string inBundle(const std::string& name) const { return (_dir.path() / name).string(); }

    // Fresh utilities (not the shared instance) for the profile.
    Ref<KNFileUtils> utilsFor(const char* profile, float scale) {
        // Both globals are set before the object is made: tests read its search order straight
        // afterwards, with no call to rebuild it. EXPECT is used because gtest's ASSERT macros
        // need a function returning void.
        EXPECT_TRUE(platform::Device::setCurrentProfile(profile));
        knContentScaleFactor = scale;
        Ref<KNFileUtils> utils = platform::make<KNFileUtils>(&KNFileUtils::init);
        // Lookups now go to the same folder that inBundle builds its paths from, so results can be
        // compared as plain strings.
        utils->setBundle(platform::Bundle::bundleWithPath(_dir.str()));
        return utils;
    }

    // gtest makes a new fixture object for each test, so each test gets its own folder and sees no
    // files from another.
    knot_test::TempDir _dir;
};

using Order = std::vector<std::string>;

}  // namespace

// Reads the order three times per row: as built, with phone resources switched on, and after
// fallback suffixes are switched off. The third reading must equal the first, so switching the
// fallback off undoes the phone switch.
TEST_F(KNFileUtilsTest, SearchOrderForEveryDevice) {
    struct Row {
        const char* profile;
        float scale;
        Order order;
        Order withIPhoneResources;
    };
    // The two lists differ only in the iPad rows. For "ipad" at 1 the switch puts "iphone5hd" and
    // "iphonehd" between "ipad" and "default", so tablet files still win and plain files still
    // come last. The scale matters too: "iphone-4inch" has no hd keys at 1 but gets them at 2.
    const Row rows[] = {
        {"ipad", 1, {"ipad", "default"}, {"ipad", "iphone5hd", "iphonehd", "default"}},
        {"ipad-retina", 2, {"ipadhd", "ipad", "default"}, {"ipadhd", "ipad", "iphone5hd", "iphonehd", "default"}},
        {"iphone", 1, {"iphone", "default"}, {"iphone", "default"}},
        {"iphone-retina", 2, {"iphonehd", "iphone", "default"}, {"iphonehd", "iphone", "default"}},
        {"iphone-4inch", 1, {"iphone5", "iphone", "default"}, {"iphone5", "iphone", "default"}},
        {"iphone-4inch",
         2,
         {"iphone5hd", "iphonehd", "iphone5", "iphone", "default"},
         {"iphone5hd", "iphonehd", "iphone5", "iphone", "default"}},
        {"ipod",
         2,
         {"iphone5hd", "iphonehd", "iphone5", "iphone", "default"},
         {"iphone5hd", "iphonehd", "iphone5", "iphone", "default"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.profile) + " at " + std::to_string(row.scale));
        // New utilities for each row, since the switches thrown below would otherwise carry over
        // into the next row's first reading.
        Ref<KNFileUtils> utils = utilsFor(row.profile, row.scale);
        EXPECT_EQ(utils->searchResolutionsOrder(), row.order);
        utils->setEnableiPhoneResourcesOniPad(true);
        EXPECT_TRUE(utils->isEnablediPhoneResourcesOniPad());
        EXPECT_EQ(utils->searchResolutionsOrder(), row.withIPhoneResources);
        utils->setEnableFallbackSuffixes(false);
        EXPECT_EQ(utils->searchResolutionsOrder(), row.order);
    }

    // Setting the value it already has does not rebuild the order.
    Ref<KNFileUtils> utils = utilsFor("ipad", 1);
    utils->setSearchResolutionsOrder({"custom"});
    // The switch is already off on fresh utilities. If this call rebuilt the order, the custom
    // list would be replaced by "ipad", "default".
    utils->setEnableiPhoneResourcesOniPad(false);
    EXPECT_EQ(utils->searchResolutionsOrder(), Order{"custom"});

    // Neither phone nor tablet: only the plain files.
    platform::DeviceProfile odd = *platform::Device::profileNamed("ipad");
    odd.idiom = static_cast<platform::UserInterfaceIdiom>(2);
    platform::Device::setCurrentProfile(odd);
    // The stored order is still the custom one from above, and a change of profile does not show
    // in it until it is built again.
    utils->buildSearchResolutionsOrder();
    EXPECT_EQ(utils->searchResolutionsOrder(), Order{"default"});
}

// Each row fills an empty folder, asks for one name and expects a path and a number. The number
// tells which variant was found, not which device is running: on "ipad-retina", "ball-ipadhd.png"
// gives 6, "ball-ipad.png" gives 5 and the plain "ball.png" gives 0.
TEST_F(KNFileUtilsTest, SuffixLookupForEveryDevice) {
    struct Row {
        const char* profile;
        float scale;
        std::vector<std::string> files;
        const char* name;
        const char* found;  // null: nothing
        // Not compared in a row whose found is null.
        knResolutionType type;
    };
    // The first key in the device's order that has a file wins. "iphone-4inch" at 2 tries
    // iphone5hd, iphonehd, iphone5, iphone, default, so with "ball-hd.png" and "ball-iphone5.png"
    // present it takes the first, number 2. At 1 the hd keys are not in the order, and the same
    // two files give "ball-iphone5.png", number 3.
    const Row rows[] = {
        {"ipad-retina", 2, {"ball-ipadhd.png", "ball-ipad.png", "ball.png"}, "ball.png", "ball-ipadhd.png", 6},
        {"ipad-retina", 2, {"ball-ipad.png", "ball.png"}, "ball.png", "ball-ipad.png", 5},
        {"ipad-retina", 2, {"ball.png", "ball-hd.png"}, "ball.png", "ball.png", 0},
        {"ipad", 1, {"ball-ipadhd.png", "ball-ipad.png", "ball.png"}, "ball.png", "ball-ipad.png", 5},
        {"ipad", 1, {"ball-ipadhd.png", "ball.png"}, "ball.png", "ball.png", 0},
        {"iphone", 1, {"ball-hd.png", "ball.png"}, "ball.png", "ball.png", 0},
        {"iphone-retina", 2, {"ball-hd.png", "ball.png"}, "ball.png", "ball-hd.png", 2},
        {"iphone-retina", 2, {"ball-ipad.png", "ball.png"}, "ball.png", "ball.png", 0},
        {"iphone-4inch", 2, {"ball-iphone5hd.png", "ball-hd.png", "ball.png"}, "ball.png", "ball-iphone5hd.png", 4},
        {"iphone-4inch", 2, {"ball-hd.png", "ball-iphone5.png"}, "ball.png", "ball-hd.png", 2},
        {"iphone-4inch", 2, {"ball-iphone5.png", "ball.png"}, "ball.png", "ball-iphone5.png", 3},
        {"iphone-4inch", 1, {"ball-iphone5.png", "ball-hd.png"}, "ball.png", "ball-iphone5.png", 3},
        {"iphone-4inch", 1, {"ball-hd.png", "ball.png"}, "ball.png", "ball.png", 0},
        {"ipod", 2, {"ball-iphone5hd.png"}, "ball.png", "ball-iphone5hd.png", 4},
        // names that already carry the suffix are tried as they are
        {"iphone-retina", 2, {"ball-hd.png"}, "ball-hd.png", "ball-hd.png", 2},
        {"ipad-retina", 2, {"ball-ipadhd.png"}, "ball-ipadhd.png", "ball-ipadhd.png", 6},
        // compressed containers keep their inner extension
        {"iphone-retina", 2, {"sheet-hd.pvr.knz", "sheet.pvr.knz"}, "sheet.pvr.knz", "sheet-hd.pvr.knz", 2},
        {"iphone-retina", 2, {"sheet-hd.pvr.gz"}, "sheet.pvr.gz", "sheet-hd.pvr.gz", 2},
        {"iphone-retina", 2, {"sheet-hd.plist"}, "sheet.plist", "sheet-hd.plist", 2},
        {"iphone-retina", 2, {"sheet-hd.pvr.knz"}, "sheet-hd.pvr.knz", "sheet-hd.pvr.knz", 2},
        // the suffix letters elsewhere in a name do not make it a variant
        {"iphone-retina", 2, {"my-hdr-image-hd.png", "my-hdr-image.png"}, "my-hdr-image.png", "my-hdr-image-hd.png", 2},
        {"iphone-retina", 2, {"my-hdr-image.png"}, "my-hdr-image.png", "my-hdr-image.png", 0},
        // folders inside the bundle
        {"ipad", 1, {"images/ball-ipad.png"}, "images/ball.png", "images/ball-ipad.png", 5},
        // no extension
        {"iphone-retina", 2, {"README-hd"}, "README", "README-hd", 2},
        {"ipad", 1, {"ball.png"}, "missing.png", nullptr, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.profile) + " " + row.name);
        // Files of the row before must go, or the "ball-ipadhd.png" of the first row would win in
        // the second, which expects "ball-ipad.png". remove_all deletes the folder itself too, so
        // it is made again.
        std::filesystem::remove_all(_dir.path());
        std::filesystem::create_directories(_dir.path());
        addFiles(row.files);
        // Many rows ask for the same "ball.png". New utilities start with an empty cache, so no
        // row is answered from an earlier one.
        Ref<KNFileUtils> utils = utilsFor(row.profile, row.scale);
        // No row expects -1, so a number that was never written shows up as a failure.
        knResolutionType type = -1;
        std::optional<std::string> path = utils->fullPathForFilename(row.name, &type);
        if (row.found) {
            // Guards the dereference on the next line. A failure here ends the whole test, so
            // later rows are not run.
            ASSERT_TRUE(path.has_value());
            EXPECT_EQ(*path, inBundle(row.found));
            EXPECT_EQ(type, row.type);
        } else {
            EXPECT_FALSE(path.has_value());
            // On a miss this method hands back the name it was given, where fullPathForFilename
            // returns no value.
            EXPECT_EQ(utils->fullPathFromRelativePath(std::string(row.name)), row.name);
        }
    }
}

// Starts with "ball.png" found as the plain file, because the tablet order alone never tries
// "-hd". With phone resources on, "iphonehd" comes before "default" and the same name leads to
// "ball-hd.png".
TEST_F(KNFileUtilsTest, PhoneResourcesOnATablet) {
    addFiles({"ball-hd.png", "ball.png", "star-iphone5hd.png", "star-hd.png"});
    Ref<KNFileUtils> utils = utilsFor("ipad-retina", 2);
    knResolutionType type = -1;
    EXPECT_EQ(utils->fullPathForFilename("ball.png", &type), inBundle("ball.png"));
    // "ball.png" was just answered and cached. Without the purge the next lookup would return the
    // plain file again, whatever the switch says.
    utils->purgeCachedEntries();
    utils->setEnableiPhoneResourcesOniPad(true);
    EXPECT_EQ(utils->fullPathForFilename("ball.png", &type), inBundle("ball-hd.png"));
    EXPECT_EQ(type, kKNResolutioniPhoneRetinaDisplay);
    // Both star variants exist, and "iphone5hd" stands before "iphonehd" in the order. The name
    // has not been asked for before, so no purge is needed.
    EXPECT_EQ(utils->fullPathForFilename("star.png", &type), inBundle("star-iphone5hd.png"));
    EXPECT_EQ(type, kKNResolutioniPhone5RetinaDisplay);
}

// In this mode a variant is marked by a folder instead of a suffix. The folder goes directly
// before the file name, so "images/star.png" becomes "images/resources-ipad/star.png" and not
// "resources-ipad/images/star.png".
TEST_F(KNFileUtilsTest, DirectoryLookupForEveryDevice) {
    // One set of files serves every row. "ball.png" is in each device folder, so the result shows
    // which key was tried first. "only-ipad.png" makes "ipad-retina" fall back from its hd folder
    // to the plain iPad one, and "plain.png" has no variant at all.
    addFiles({"resources-ipadhd/ball.png", "resources-ipad/ball.png", "resources-iphonehd/ball.png",
              "resources-iphone5hd/ball.png", "resources-iphone5/ball.png", "resources-iphone/ball.png", "ball.png",
              "resources-ipad/only-ipad.png", "plain.png", "images/resources-ipad/star.png"});
    struct Row {
        const char* profile;
        float scale;
        const char* name;
        const char* found;
        knResolutionType type;
    };
    // "iphone" yields 1 here, whereas a plain file yields 0 in suffix mode: its folder has a name
    // of its own, while its suffix is empty like that of "default".
    const Row rows[] = {
        {"ipad-retina", 2, "ball.png", "resources-ipadhd/ball.png", 6},
        {"ipad-retina", 2, "only-ipad.png", "resources-ipad/only-ipad.png", 5},
        {"ipad", 1, "ball.png", "resources-ipad/ball.png", 5},
        {"iphone", 1, "ball.png", "resources-iphone/ball.png", 1},
        {"iphone-retina", 2, "ball.png", "resources-iphonehd/ball.png", 2},
        {"iphone-4inch", 2, "ball.png", "resources-iphone5hd/ball.png", 4},
        {"iphone-4inch", 1, "ball.png", "resources-iphone5/ball.png", 3},
        {"iphone", 1, "plain.png", "plain.png", 0},
        {"ipad", 1, "images/star.png", "images/resources-ipad/star.png", 5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.profile) + " " + row.name);
        Ref<KNFileUtils> utils = utilsFor(row.profile, row.scale);
        // Fresh utilities search by suffix, so the mode has to be changed before the first lookup.
        utils->setSearchMode(1);
        knResolutionType type = -1;
        EXPECT_EQ(utils->fullPathForFilename(row.name, &type), inBundle(row.found));
        EXPECT_EQ(type, row.type);
    }

    // An absolute path in directory mode: the device folder beside the file.
    Ref<KNFileUtils> utils = utilsFor("ipad", 1);
    EXPECT_EQ(utils->getPathForFilename(inBundle("ball.png"), "resources-ipad", ""),
              inBundle("resources-ipad/ball.png"));
    // The plain file exists, but this call looks for the one given folder only and does not fall
    // back to the file itself.
    EXPECT_EQ(utils->getPathForFilename(inBundle("plain.png"), "resources-ipad", ""), std::nullopt);
}

TEST_F(KNFileUtilsTest, AbsolutePathsAndSearchPaths) {
    addFiles({"extra/ball.png", "ball.png"});
    Ref<KNFileUtils> utils = utilsFor("iphone-retina", 2);
    knResolutionType type = -1;
    // An absolute path comes back unchanged even though no such file exists, and the number is set
    // to 0.
    EXPECT_EQ(utils->fullPathForFilename("/no/such/file.png", &type), "/no/such/file.png");
    EXPECT_EQ(type, 0);

    // Search-path entries are tried in order, each with every device key.
    utils->setSearchPath({"extra", ""});
    // Both entries hold a "ball.png". All the device keys are tried in "extra" before the bundle's
    // root gets its turn, so the copy in "extra" is returned.
    EXPECT_EQ(utils->fullPathForFilename("ball.png"), inBundle("extra/ball.png"));
    // An absolute entry is looked in on disk.
    addFiles({"elsewhere/tree-hd.png"});
    // Replaces the whole list. Device suffixes apply to an absolute entry as well: "tree.png" is
    // found there as "tree-hd.png".
    utils->setSearchPath({inBundle("elsewhere")});
    EXPECT_EQ(utils->fullPathForFilename("tree.png", &type), inBundle("elsewhere/tree-hd.png"));
    EXPECT_EQ(type, 2);
}

// Files are found, deleted and asked for again, so that only the cache can still supply an answer.
TEST_F(KNFileUtilsTest, CachesAnswerUntilPurged) {
    addFiles({"ball-hd.png", "ball.png"});
    Ref<KNFileUtils> utils = utilsFor("iphone-retina", 2);
    EXPECT_EQ(utils->fullPathForFilename("ball.png"), inBundle("ball-hd.png"));
    // The same name has two answers, one for each kind of lookup, and neither may overwrite the
    // other in the cache.
    EXPECT_EQ(utils->fullPathForFilenameIgnoringResolutions("ball.png"), inBundle("ball.png"));
    std::filesystem::remove(inBundle("ball-hd.png"));
    std::filesystem::remove(inBundle("ball.png"));

    knResolutionType type = -1;
    // The number is remembered together with the path: it is written as 2 although nothing is left
    // on disk to derive it from.
    EXPECT_EQ(utils->fullPathForFilename("ball.png", &type), inBundle("ball-hd.png"));
    EXPECT_EQ(type, 2);
    EXPECT_EQ(utils->fullPathForFilenameIgnoringResolutions("ball.png"), inBundle("ball.png"));

    // One purge clears the answers of both kinds of lookup.
    utils->purgeCachedEntries();
    EXPECT_EQ(utils->fullPathForFilename("ball.png"), std::nullopt);
    EXPECT_EQ(utils->fullPathForFilenameIgnoringResolutions("ball.png"), std::nullopt);
    EXPECT_EQ(utils->fullPathFromRelativePathIgnoringResolutions("ball.png"), "ball.png");
    // A miss is not cached.
    addFiles({"ball.png"});
    EXPECT_EQ(utils->fullPathForFilename("ball.png"), inBundle("ball.png"));
}

// Loads rename tables from property lists. A table is taken only from a file that can be read and
// whose version is 1; it then replaces the current table as a whole.
TEST_F(KNFileUtilsTest, FilenameLookupFile) {
    addFiles({"real-hd.png", "other.png"});
    // Writes a lookup file with the given version, which is a general value so that text can be
    // tried as well as a number. The entry "bad" maps to a number and must not reach the loaded
    // table.
    auto writeLookup = [&](const std::string& name, platform::Value version) {
        platform::Value plist = platform::Value::Dictionary{
            {"metadata", platform::Value::Dictionary{{"version", version}}},
            {"filenames", platform::Value::Dictionary{{"alias.png", "real.png"}, {"bad", 3}}},
        };
        auto data = platform::propertyListData(plist, platform::PropertyListFormat::XML);
        // Inside a lambda this returns from the lambda only, and the test goes on without the
        // file.
        ASSERT_TRUE(data.has_value());
        std::ofstream(inBundle(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(data->data()), static_cast<std::streamsize>(data->size()));
    };
    writeLookup("lookup-v2.plist", 2);
    writeLookup("lookup-text.plist", "one");
    writeLookup("lookup.plist", 1);

    Ref<KNFileUtils> utils = utilsFor("iphone-retina", 2);
    // A marker entry: the three loads below must leave it alone, one for a missing file, one for
    // version 2 and one for a version that is text.
    utils->setFilenameLookup({{"keep", "me"}});
    utils->loadFilenameLookupDictionaryFromFile("missing.plist");
    utils->loadFilenameLookupDictionaryFromFile("lookup-v2.plist");
    utils->loadFilenameLookupDictionaryFromFile("lookup-text.plist");
    EXPECT_EQ(utils->filenameLookup(), (std::map<std::string, std::string>{{"keep", "me"}}));

    utils->loadFilenameLookupDictionaryFromFile("lookup.plist");
    // The marker is gone, so loading does not merge, and "bad" was dropped without spoiling the
    // entry beside it.
    EXPECT_EQ(utils->filenameLookup(), (std::map<std::string, std::string>{{"alias.png", "real.png"}}));
    // The rename comes before the device search; the cache keeps the name as asked.
    knResolutionType type = -1;
    // "alias.png" is first renamed to "real.png", then the "iphonehd" key turns that into
    // "real-hd.png". Searching before renaming would look for "alias-hd.png", which does not
    // exist.
    EXPECT_EQ(utils->fullPathForFilename("alias.png", &type), inBundle("real-hd.png"));
    EXPECT_EQ(type, 2);
    // A name that is not a key of the table is searched for as it stands.
    EXPECT_EQ(utils->fullPathForFilename("real.png"), inBundle("real-hd.png"));
    EXPECT_EQ(utils->fullPathForFilenameIgnoringResolutions("other.png"), inBundle("other.png"));
}

// Removal is the reverse of the suffix search: it takes a variant's file name back to the plain
// name, using only the suffixes in the current device's order.
TEST_F(KNFileUtilsTest, SuffixRemoval) {
    struct Row {
        const char* profile;
        float scale;
        const char* path;
        const char* expected;
    };
    // At most one suffix goes, and only from the end of the name: "my-hd-thing-hd.png" becomes
    // "my-hd-thing.png". In "sheet-hd.pvr.knz" the end is before ".pvr", since the inner extension
    // counts as part of the extension. "-hd.png" stays whole, as removal would leave no name.
    const Row rows[] = {
        {"iphone-retina", 2, "a-hd.png", "a.png"},
        {"iphone-retina", 2, "a.png", "a.png"},
        {"iphone-retina", 2, "dir/a-hd.png", "dir/a.png"},
        // only the suffix right before the extension is a device suffix, so
        // "a-hd-b.png" and "a-b.png" stay two different files
        {"iphone-retina", 2, "a-hd-b.png", "a-hd-b.png"},
        {"iphone-retina", 2, "my-hd-thing-hd.png", "my-hd-thing.png"},
        {"iphone-retina", 2, "dir-hd/a.png", "dir-hd/a.png"},
        {"iphone-retina", 2, "sheet-hd.pvr.knz", "sheet.pvr.knz"},
        {"iphone-retina", 2, "sheet-hd.pvr.gz", "sheet.pvr.gz"},
        {"iphone-retina", 2, "-hd.png", "-hd.png"},
        {"iphone-retina", 2, "a-ipad.png", "a-ipad.png"},  // not a key of this device
        {"ipad-retina", 2, "a-ipadhd.png", "a.png"},
        {"ipad-retina", 2, "a-ipad.png", "a.png"},
        {"iphone-4inch", 2, "a-iphone5hd.png", "a.png"},
        {"iphone-4inch", 2, "a-hd.png", "a.png"},
        {"iphone-4inch", 2, "a-iphone5.png", "a.png"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.profile) + " " + row.path);
        Ref<KNFileUtils> utils = utilsFor(row.profile, row.scale);
        EXPECT_EQ(utils->removeSuffixFromFile(row.path), row.expected);
        EXPECT_EQ(utils->removeSuffixFromFile(row.path), row.expected);  // cached
    }

    Ref<KNFileUtils> utils = utilsFor("iphone-retina", 2);
    // With an empty suffix there is nothing to remove and the path comes back as it is. A suffix
    // that does not match gives no value instead, so the two outcomes can be told apart.
    EXPECT_EQ(utils->removeSuffix("", "a-hd.png"), "a-hd.png");
    EXPECT_EQ(utils->removeSuffix("-hd", "a.png"), std::nullopt);
    EXPECT_EQ(utils->removeSuffix("-hd", "/abs/x-hd.png"), "/abs/x.png");

    // Suffixes the game sets at start-up, written into the live table.
    Ref<KNFileUtils> tablet = utilsFor("ipad-retina", 2);
    // suffixesDict returns a reference to the table in use, so this assignment takes effect at
    // once, with no setter and no rebuild of the order.
    tablet->suffixesDict()["ipadhd"] = "@2x~ipad";
    EXPECT_EQ(tablet->removeSuffixFromFile("ball@2x~ipad.png"), "ball.png");
    tablet->setiPadSuffix("~ipad");
    // This name does not end in "@2x~ipad", so the "ipadhd" entry passes it by and the new "ipad"
    // suffix is the one removed.
    EXPECT_EQ(tablet->removeSuffixFromFile("ball~ipad.png"), "ball.png");
}

TEST_F(KNFileUtilsTest, StandardizedPaths) {
    Ref<KNFileUtils> utils = utilsFor("iphone-retina", 2);
    // "dir/.." cancels out, the doubled slash and "." collapse, and the device suffix is removed
    // last, leaving "a/b/c.png".
    EXPECT_EQ(utils->standarizePath("dir/../a//b/./c-hd.png"), "a/b/c.png");
    EXPECT_EQ(utils->standarizePath("/x/../y/z-hd.png"), "/y/z.png");
    // A leading ".." has no folder before it to cancel, so it is kept.
    EXPECT_EQ(utils->standarizePath("../up-hd.png"), "../up.png");
    utils->setSearchMode(1);
    // In directory mode the path is still tidied, but "-hd" is an ordinary part of the name and
    // stays.
    EXPECT_EQ(utils->standarizePath("dir/../c-hd.png"), "c-hd.png");
}

TEST_F(KNFileUtilsTest, ResolutionTypeOfAValue) {
    Ref<KNFileUtils> utils = utilsFor("ipad", 1);
    KNFileUtils::Table& suffixes = utils->suffixesDict();
    // The first argument is a value of the table, not one of its keys: the method finds the key
    // holding "-ipad" and returns that key's number.
    EXPECT_EQ(utils->resolutionTypeForKey("-ipad", suffixes), 5);
    EXPECT_EQ(utils->resolutionTypeForKey("-ipadhd", suffixes), 6);
    EXPECT_EQ(utils->resolutionTypeForKey("-hd", suffixes), 2);
    EXPECT_EQ(utils->resolutionTypeForKey("-iphone5", suffixes), 3);
    EXPECT_EQ(utils->resolutionTypeForKey("-iphone5hd", suffixes), 4);
    // "default" and "iphone" share the empty suffix; "default" comes first.
    EXPECT_EQ(utils->resolutionTypeForKey("", suffixes), 0);
    // An unknown value gives 0 as well, so the result alone does not tell it from "default".
    EXPECT_EQ(utils->resolutionTypeForKey("-nothing", suffixes), 0);
    // Keys outside the seven are passed over.
    KNFileUtils::Table custom = {{"aaa", "-x"}, {"ipad", "-x"}};
    // Both entries hold "-x". "aaa" has no number, and the search goes on to "ipad" instead of
    // stopping at 0.
    EXPECT_EQ(utils->resolutionTypeForKey("-x", custom), 5);
    EXPECT_EQ(utils->resolutionTypeForKey("resources-iphone", utils->directoriesDict()), 1);
}

// These checks ask for one named variant and pay no heed to the device's order: the profile is
// "ipad" at 1, yet the phone and hd tablet files are reported.
TEST_F(KNFileUtilsTest, VariantExistence) {
    addFiles({"ball.png", "ball-hd.png", "ball-ipadhd.png", "lonely-ipad.png"});
    Ref<KNFileUtils> utils = utilsFor("ipad", 1);
    EXPECT_TRUE(utils->iPhoneRetinaDisplayFileExistsAtPath("ball.png"));
    EXPECT_FALSE(utils->iPadFileExistsAtPath("ball.png"));
    EXPECT_TRUE(utils->iPadRetinaDisplayFileExistsAtPath("ball.png"));
    EXPECT_TRUE(utils->iPadFileExistsAtPath("lonely.png"));  // found though the plain file is missing
    EXPECT_TRUE(utils->fileExistsAtPath(inBundle("ball.png"), "-hd"));
    EXPECT_FALSE(utils->fileExistsAtPath(inBundle("ball.png"), "-ipad"));
    utils->setiPhoneRetinaDisplaySuffix("@2x");
    EXPECT_FALSE(utils->iPhoneRetinaDisplayFileExistsAtPath("ball.png"));
    utils->setiPadRetinaDisplaySuffix("-hd");
    EXPECT_TRUE(utils->iPadRetinaDisplayFileExistsAtPath("ball.png"));
}

TEST_F(KNFileUtilsTest, ResourceLookupInTheBundleAndOnDisk) {
    addFiles({"en.lproj/words.txt", "sounds/pop.wav"});
    Ref<KNFileUtils> utils = utilsFor("ipad", 1);
    EXPECT_EQ(utils->pathForResource("pop", "wav", "sounds"), inBundle("sounds/pop.wav"));
    // The extension may be part of the name when the separate one is empty, and the file is found
    // in "en.lproj" without that folder being named.
    EXPECT_EQ(utils->pathForResource("words.txt", "", ""), inBundle("en.lproj/words.txt"));
    // An absolute directory is looked in on disk instead of being taken as a folder within the
    // bundle.
    EXPECT_EQ(utils->pathForResource("pop", "wav", inBundle("sounds")), inBundle("sounds/pop.wav"));
    EXPECT_EQ(utils->pathForResource("nope", "wav", inBundle("sounds")), std::nullopt);
    // Names that would leave the bundle find nothing.
    EXPECT_EQ(utils->fullPathForFilename("../outside.png"), std::nullopt);
}

TEST_F(KNFileUtilsTest, InvalidPathIsAnAssertion) {
    Ref<KNFileUtils> utils = utilsFor("ipad", 1);
    // The cast selects the overload taking a character pointer, the one that can be handed null.
    EXPECT_EQ(knot_test::assertionReason(
                  [&] { utils->fullPathFromRelativePath(static_cast<const char*>(nullptr), nullptr); }),
              "KNFileUtils: Invalid path");
    addFiles({"ball-ipad.png"});
    knResolutionType type = -1;
    EXPECT_EQ(utils->fullPathFromRelativePath("ball.png", &type), inBundle("ball-ipad.png"));
    EXPECT_EQ(type, 5);
}

// Only reads from the shared instance. It lives on after the test, so a setting changed here would
// reach any later user of it in the process.
TEST_F(KNFileUtilsTest, SharedInstanceSearchesTheMainBundle) {
    KNFileUtils* shared = KNFileUtils::sharedFileUtils();
    EXPECT_EQ(KNFileUtils::sharedFileUtils(), shared);
    // The single empty entry stands for the root of the bundle.
    EXPECT_EQ(shared->searchPath(), Order{""});
    EXPECT_EQ(shared->searchMode(), 0);
    EXPECT_EQ(shared->suffixesDict().at("iphonehd"), "-hd");
    EXPECT_EQ(shared->directoriesDict().at("ipadhd"), "resources-ipadhd");
    ASSERT_NE(shared->bundle(), nullptr);
}

namespace {

// Files that exist only in what it says.
class ListedFiles : public platform::FileManager {
public:
    bool fileExistsAtPath(const std::string& path) const override {
        asked.push_back(path);
        return path == "/listed/notes.txt";
    }
    // Mutable because the overridden method is const and still has to record the path.
    mutable std::vector<std::string> asked;
};

}  // namespace

TEST_F(KNFileUtilsTest, LookupsWithoutResolutionsAskTheFileManager) {
    addFiles({"notes.txt"});
    Ref<KNFileUtils> utils = utilsFor("ipad", 1);
    ASSERT_NE(utils->fileManager(), nullptr) << "a private one from the start";
    EXPECT_EQ(utils->fullPathForFilenameIgnoringResolutions("notes.txt"), inBundle("notes.txt"));

    Ref<ListedFiles> listed = platform::make<ListedFiles>();
    utils->setFileManager(listed);
    EXPECT_EQ(utils->fileManager(), listed.get());
    // "notes.txt" was already found in the bundle, and that cached path would otherwise be
    // returned without asking the new file manager.
    utils->purgeCachedEntries();
    utils->setSearchPath({"/listed"});
    EXPECT_EQ(utils->fullPathForFilenameIgnoringResolutions("notes.txt"), "/listed/notes.txt");
    // Exactly one question: the entry and the name are joined, and no device suffix is tried.
    EXPECT_EQ(listed->asked, (std::vector<std::string>{"/listed/notes.txt"}));

    // Without a file manager nothing exists for it; the bundle is still asked.
    utils->purgeCachedEntries();
    utils->setFileManager(nullptr);
    EXPECT_EQ(utils->fullPathForFilenameIgnoringResolutions("notes.txt"), std::nullopt);
    utils->setSearchPath({""});
    // Found without a purge in between, so the miss just above was not remembered.
    EXPECT_EQ(utils->fullPathForFilenameIgnoringResolutions("notes.txt"), inBundle("notes.txt"));
}

}  // namespace kn_file_utils_test_cpp
