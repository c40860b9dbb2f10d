// The device's photo album: a folder in the sandbox home where saved pictures
// go as PNG files, numbered in the order they were saved.
//
//   platform::PhotoAlbum::saveImage(frame, [](const std::optional<platform::Error>& error, const std::string& path) {
//       if (error) platform::log("%s", error->localizedDescription().c_str());
//   });
//
// Saving copies the picture and writes it on a background queue, so a large
// picture does not hold up the frame; the completion (optional) then runs on
// the main thread, with the file's path, or with an error and no file. Saves
// are written one at a time in the order they were asked for, and each file
// and its folder are synced to disk around its rename into place.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/gles/Picture.h"

namespace platform {

class Image;

inline constexpr const char* kPhotoAlbumErrorDomain = "PhotoAlbumErrorDomain";
enum PhotoAlbumErrorCode : std::int64_t {
    kPhotoAlbumErrorEmptyImage = 1,
    kPhotoAlbumErrorWriteFailed = 2,
};

class PhotoAlbum {
public:
    using Completion = std::function<void(const std::optional<Error>& error, const std::string& path)>;

    // <home>/PhotoAlbum, made when asked for.
    static std::string directory();
    static void saveImage(const Picture& image, Completion completion = {});
    // The image's pixels as they are (its scale does not change them); a
    // null image completes with kPhotoAlbumErrorEmptyImage.
    static void saveImage(const Image* image, Completion completion = {});
    // The album's pictures (full paths), oldest first.
    static std::vector<std::string> savedImages();
    // Waits for the saves asked for so far (until `deadline`, when given) and
    // runs the completions of all finished saves now, on the calling (main)
    // thread: the end of a run calls it, so no picture is left saved but
    // unreported. True when every save asked for has ended; a save the end
    // of the process then cuts short leaves no picture, only its temporary
    // file, which the next start removes.
    static bool finishPendingSaves(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    // Removes the temporary files of saves that never finished (the program
    // was killed mid-write); called at start, before any save.
    static void removeTemporaryFiles();

    PhotoAlbum() = delete;
};

}  // namespace platform
