// knot_bundle_tool: builds the program's content bundle from the sources
// under assets/.
//
//   knot_bundle_tool --out build/app/bundle --sources assets [--jobs N]
//                    [--animals sheep,duck] [--skip-shared] [--contact-sheet sheet.png]
//                    [--frame-stamps]
//
// --frame-stamps builds the test variant: every clip frame carries its number
// along its bottom edge, for tests that read which frame a view shows.
//
//   knot_bundle_tool --desktop-icons DIR
//
// draws the program's desktop icon instead, at every size, into DIR laid out
// as the hicolor icon theme (DIR/48x48/apps/knotterbeast.png, ...).
//
// The bundle is built in a hidden sibling folder and renamed into place only
// when complete, so a failed or interrupted build never leaves a half-built
// bundle where the program looks for one. At the end the tool prints a
// SHA-256 over every file's relative path and contents: two builds from the
// same sources print the same hash.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "assets/animals/AnimalCatalog.h"
#include "assets/tool/AnimalContent.h"
#include "assets/tool/BundleContext.h"
#include "assets/tool/BundleUtil.h"
#include "assets/tool/DesktopIcon.h"

namespace fs = std::filesystem;
using namespace knot_assets;

namespace {

// Turns the command line into one Options value, then either draws the desktop icons or runs a
// bundle build from start to finish. parseArguments throws on bad input, which main reports with
// the usage text and exit status 2; a failure while drawing or building gives status 1. For a
// build, main copies the settings into a BundleContext whose out and work folders are temporary,
// and hands that same context to the shared and animal builders. Hashing and measuring read the
// temporary folder, so they have to come before the renames that move it to its final name.
struct Options {
    fs::path out;
    fs::path sources;
    fs::path contactSheet;
    fs::path desktopIcons;
    int jobs = 2;
    std::vector<std::string> animals;  // empty: all
    bool skipShared = false;
    bool frameStamps = false;
    std::string ffmpeg = "ffmpeg";
    std::string sox = "sox";
    std::string espeak = "espeak-ng";
};

const char* kUsage =
    "usage: knot_bundle_tool --out DIR --sources DIR [--jobs N] [--animals NAME,NAME...]\n"
    "                        [--skip-shared] [--contact-sheet FILE.png] [--frame-stamps]\n"
    "                        [--ffmpeg PROGRAM] [--sox PROGRAM] [--espeak PROGRAM]\n"
    "       knot_bundle_tool --desktop-icons DIR\n";

// Empty items are dropped, so "sheep,,duck," gives two names and "," gives none. Spaces are kept
// as part of a name.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) {
        if (!item.empty()) items.push_back(item);
    }
    return items;
}

// Later options overwrite earlier ones. The checks that need the whole command line run after the
// loop, so the order of the options doesn't matter.
Options parseArguments(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Captures i by reference, so taking a value also moves the loop past it. The next
        // argument is taken whatever it looks like: "--out --sources" makes "--sources" the output
        // folder.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw BuildError(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--out") {
            options.out = value();
        } else if (arg == "--sources") {
            options.sources = value();
        } else if (arg == "--desktop-icons") {
            options.desktopIcons = value();
        } else if (arg == "--contact-sheet") {
            options.contactSheet = value();
        } else if (arg == "--jobs") {
            std::string text = value();
            char* end = nullptr;
            long jobs = std::strtol(text.c_str(), &end, 10);
            // strtol stops at the first character it can't use, so "8x" leaves end on the "x" and
            // is refused. A number too large for long comes back as the largest or smallest long,
            // which the range test refuses.
            if (text.empty() || *end || jobs < 1 || jobs > 256) throw BuildError("--jobs wants a number from 1 to 256");
            options.jobs = static_cast<int>(jobs);
        } else if (arg == "--animals") {
            options.animals = splitList(value());
            if (options.animals.empty()) throw BuildError("--animals wants at least one name");
        } else if (arg == "--skip-shared") {
            options.skipShared = true;
        } else if (arg == "--ffmpeg") {
            options.ffmpeg = value();
        } else if (arg == "--sox") {
            options.sox = value();
        } else if (arg == "--espeak") {
            options.espeak = value();
        } else if (arg == "--frame-stamps") {
            options.frameStamps = true;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            std::exit(0);
        } else {
            throw BuildError("unknown argument " + arg);
        }
    }
    // Drawing icons needs neither --out nor --sources, so this return comes before they are
    // required.
    if (!options.desktopIcons.empty()) return options;
    if (options.out.empty() || options.sources.empty()) throw BuildError("--out and --sources are required");
    if (!fs::is_directory(options.sources)) throw BuildError("no sources folder " + options.sources.string());
    // Names are checked here so that a misspelt one stops the run before any folder is made.
    for (const auto& name : options.animals) {
        if (!animalNamed(name)) throw BuildError("no animal named \"" + name + "\"");
    }
    // From here on the list is explicit: the builders get every catalogue name, not an empty list
    // meaning "all".
    if (options.animals.empty()) {
        for (const auto& animal : animalCatalog()) options.animals.push_back(animal.name);
    }
    return options;
}

// Errors go into ec and are ignored, so a failed clean-up neither hides the error being reported
// in main's catch block nor fails a finished build. A path that doesn't exist is no error.
void removeAll(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

struct FolderSize {
    std::uintmax_t files = 0, bytes = 0;
};

// Counts regular files at every depth; folders themselves add nothing to either total.
FolderSize measure(const fs::path& folder) {
    FolderSize size;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            ++size.files;
            size.bytes += entry.file_size();
        }
    }
    return size;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parseArguments(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "knot_bundle_tool: " << e.what() << "\n" << kUsage;
        return 2;
    }

    if (!options.desktopIcons.empty()) {
        try {
            writeDesktopIcons(options.desktopIcons, "knotterbeast");
            return 0;
        } catch (const std::exception& e) {
            std::cerr << "knot_bundle_tool: " << e.what() << "\n";
            return 1;
        }
    }

    auto started = std::chrono::steady_clock::now();
    fs::path out = fs::absolute(options.out).lexically_normal();
    // A trailing slash survives normalising and leaves the filename empty: "/a/bundle/" becomes
    // "/a/bundle" here. Without this step the temporary folders would be placed inside the output
    // folder and named without it.
    if (!out.has_filename()) out = out.parent_path();
    // The process id keeps two builds of the same bundle apart. With output "bundle" and process
    // 1234, the build folder is ".bundle.1234.building".
    const std::string tag = "." + out.filename().string() + "." + std::to_string(::getpid());
    BundleContext context;
    context.out = out.parent_path() / (tag + ".building");
    context.work = out.parent_path() / (tag + ".work");
    // Made absolute so that the path no longer depends on the current folder.
    context.sources = fs::absolute(options.sources);
    context.ffmpeg = options.ffmpeg;
    context.sox = options.sox;
    context.espeak = options.espeak;
    context.frameStamps = options.frameStamps;
    context.jobs = options.jobs;

    try {
        // Process ids get reused, so a killed run may have left folders with these very names;
        // stale files in them would otherwise end up in the new bundle.
        removeAll(context.out);
        removeAll(context.work);
        fs::create_directories(context.out);
        fs::create_directories(context.work);
        progress("building the bundle for " + out.string() + " with " + std::to_string(context.jobs) + " jobs");

        if (!options.skipShared) {
            progress("shared content");
            buildSharedContent(context);
        }
        progress("animal content: " + std::to_string(options.animals.size()) + " animals");
        buildAnimalContent(context, options.animals);
        // Written inside the try block and before the swap, so a contact sheet that fails leaves
        // the existing bundle in place.
        if (!options.contactSheet.empty()) {
            writeAnimalContactSheet(options.animals, options.contactSheet);
            progress("contact sheet: " + fs::absolute(options.contactSheet).string());
        }

        std::string hash = hashFolder(context.out);
        FolderSize size = measure(context.out);

        // Swap the finished bundle into place.
        fs::path old = out.parent_path() / (tag + ".old");
        // A folder can't be renamed over one that has files in it, so the previous bundle is moved
        // aside first. It is replaced whole: nothing from it is merged into the new one, even with
        // --skip-shared.
        if (fs::exists(out)) fs::rename(out, old);
        fs::rename(context.out, out);
        removeAll(old);
        removeAll(context.work);

        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::ostringstream summary;
        // With std::fixed this means one digit after the point: 1572864 bytes print as 1.5 MiB.
        summary.precision(1);
        summary << std::fixed << "bundle: " << size.files << " files, " << double(size.bytes) / (1024.0 * 1024.0)
                << " MiB, " << seconds << " s";
        progress(summary.str());
        progress("bundle sha256: " + hash);
        return 0;
    } catch (const std::exception& e) {
        removeAll(context.out);
        removeAll(context.work);
        std::cerr << "knot_bundle_tool: " << e.what() << "\n";
        return 1;
    }
}
