// Encodes a run of pictures into a movie file: H.264 (MPEG-4 Part 2 where
// the FFmpeg libraries have no H.264 encoder) in the container the file's
// extension names (".mp4", ".mkv", ...), one picture per frame at a fixed
// frame rate. The pictures are converted to 4:2:0 YUV; an odd width or
// height loses its last column or row, which 4:2:0 cannot hold.
//
//   platform::Result<std::unique_ptr<platform::MovieWriter>> writer =
//       platform::MovieWriter::create("run.mp4", 60);
//   if (!writer) return writer.error();
//   for (...) if (auto problem = (*writer)->addFrame(picture)) return *problem;
//   if (auto problem = (*writer)->finish()) return *problem;
//
// The file appears when finish succeeds: until then the frames go to a
// temporary file beside it (made by create, so that a folder that cannot be
// written fails at once), which a failed or abandoned run removes. Every
// picture must have the size of the first. Not thread-safe; one thread
// writes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/gles/Picture.h"

namespace platform {

inline constexpr const char* kMovieWriterErrorDomain = "MovieWriterErrorDomain";

class MovieWriter {
public:
    // A writer for `path` at `framesPerSecond`, or why there cannot be one
    // (no container for the extension, a folder that cannot be written).
    static Result<std::unique_ptr<MovieWriter>> create(const std::string& path, int framesPerSecond);
    ~MovieWriter();
    MovieWriter(const MovieWriter&) = delete;
    MovieWriter& operator=(const MovieWriter&) = delete;

    const std::string& path() const { return _path; }
    // Encodes `picture` as the next frame (straight-alpha RGBA; alpha is
    // dropped). The first picture fixes the size.
    [[nodiscard]] std::optional<Error> addFrame(const Picture& picture);
    // Encodes what the encoder still holds, closes the file and moves it to
    // its path. A writer without frames writes nothing and fails.
    [[nodiscard]] std::optional<Error> finish();

    std::uint64_t framesWritten() const { return _frames; }
    // The encoder's name ("libx264", "mpeg4").
    const std::string& encoderName() const { return _encoderName; }

private:
    struct Codec;
    MovieWriter() = default;
    std::optional<Error> start(int width, int height);
    std::optional<Error> drain(bool flushing);
    void abandon();

    std::string _path;
    std::string _partial;  // where frames go until finish
    int _fps = 60;
    std::unique_ptr<Codec> _codec;
    std::string _encoderName;
    std::uint64_t _frames = 0;
    bool _finished = false;
};

}  // namespace platform
