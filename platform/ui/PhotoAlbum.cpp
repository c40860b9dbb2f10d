#include "platform/ui/PhotoAlbum.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Sandbox.h"
#include "platform/ui/Image.h"

namespace fs = std::filesystem;

namespace platform {

namespace {

constexpr const char* kPrefix = "Picture-";
constexpr const char* kSuffix = ".png";

// The number in "Picture-0042.png"; 0 for any other name.
long pictureNumber(const std::string& name) {
    const std::string prefix = kPrefix, suffix = kSuffix;
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return 0;
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    return std::stol(digits);
}

std::vector<std::pair<long, std::string>> pictures(const std::string& dir) {
    std::vector<std::pair<long, std::string>> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const long n = pictureNumber(entry.path().filename().string());
        if (n > 0) found.emplace_back(n, entry.path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

DispatchQueue* writerQueue() {
    static auto& queue = *new Ref<DispatchQueue>(DispatchQueue::serial("photo-album"));
    return queue;
}

// The saves asked for and not ended yet; the end of a run waits for them.
std::mutex gSavesMutex;
auto& gSavesEnded = *new std::condition_variable();
std::size_t gSavesUnderWay = 0;  // guarded by gSavesMutex

// Completions of finished writes, in order, waiting for the main thread.
// The main queue runs them as they come; finishPendingSaves runs the rest at
// once, so that a save that completed before the end of a run is reported
// (and recorded by its caller) before the run ends.
std::mutex gDoneMutex;
auto& gDone = *new std::deque<std::function<void()>>();  // guarded by gDoneMutex

bool runNextCompletion() {
    std::function<void()> next;
    {
        std::lock_guard lock(gDoneMutex);
        if (gDone.empty()) return false;
        next = std::move(gDone.front());
        gDone.pop_front();
    }
    next();
    return true;
}

// A temporary file the PNG writer leaves beside "Picture-NNNN.png" when it
// is stopped mid-write: "Picture-NNNN.png." and six more characters.
bool isTemporaryName(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return dot != std::string::npos && name.size() - dot == 7 && pictureNumber(name.substr(0, dot)) > 0;
}

}  // namespace

std::string PhotoAlbum::directory() {
    const std::string dir = Sandbox::home() + "/PhotoAlbum";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) log("PhotoAlbum: cannot create %s: %s", dir.c_str(), ec.message().c_str());
    return dir;
}

std::vector<std::string> PhotoAlbum::savedImages() {
    std::vector<std::string> paths;
    for (auto& [n, path] : pictures(directory())) paths.push_back(std::move(path));
    return paths;
}

void PhotoAlbum::saveImage(const Image* image, Completion completion) {
    saveImage(image ? image->picture() : Picture{}, std::move(completion));
}

void PhotoAlbum::saveImage(const Picture& image, Completion completion) {
    // The home is read now: a later change of home must not move this save.
    const std::string dir = directory();
    {
        std::lock_guard lock(gSavesMutex);
        ++gSavesUnderWay;
    }
    writerQueue()->async([image, dir, completion = std::move(completion)] {
        std::optional<Error> error;
        std::string path;
        if (image.empty() || image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
            error = Error(kPhotoAlbumErrorDomain, kPhotoAlbumErrorEmptyImage, "The picture has no pixels.");
        } else {
            const auto existing = pictures(dir);
            const long next = existing.empty() ? 1 : existing.back().first + 1;
            char name[48];
            std::snprintf(name, sizeof name, "%s%04ld%s", kPrefix, next, kSuffix);
            path = dir + "/" + name;
            if (!image.writePNG(path, Picture::Durability::Synced)) {
                error = Error(kPhotoAlbumErrorDomain, kPhotoAlbumErrorWriteFailed,
                              "The picture could not be written to " + dir + ".");
                path.clear();
            }
        }
        if (error)
            log("PhotoAlbum: not saved: %s", error->localizedDescription().c_str());
        else
            log("PhotoAlbum: saved %s (%d x %d)", path.c_str(), image.width, image.height);
        if (completion) {
            {
                std::lock_guard lock(gDoneMutex);
                gDone.push_back([completion, error, path] { completion(error, path); });
            }
            DispatchQueue::main()->async([] { runNextCompletion(); });
        }
        {
            std::lock_guard lock(gSavesMutex);
            --gSavesUnderWay;
        }
        gSavesEnded.notify_all();
    });
}

bool PhotoAlbum::finishPendingSaves(std::optional<std::chrono::steady_clock::time_point> deadline) {
    bool ended = true;
    {
        std::unique_lock lock(gSavesMutex);
        const auto none = [] { return gSavesUnderWay == 0; };
        if (deadline)
            ended = gSavesEnded.wait_until(lock, *deadline, none);
        else
            gSavesEnded.wait(lock, none);
    }
    while (runNextCompletion()) {
    }
    return ended;
}

void PhotoAlbum::removeTemporaryFiles() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(directory(), ec)) {
        const std::string name = entry.path().filename().string();
        if (!isTemporaryName(name)) continue;
        std::error_code removed;
        if (fs::remove(entry.path(), removed))
            log("PhotoAlbum: removed %s, left by a save that never finished", name.c_str());
    }
}

}  // namespace platform
