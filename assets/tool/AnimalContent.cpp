/*
 * Turns the animal catalogue into the bundle's timing lists, still pictures, sprite sheets and
 * video clips, and draws a contact sheet for looking the drawings over. Both entry points first
 * resolve names to catalogue entries, and the work below them passes pointers or references to
 * those entries around rather than copies. Stills and lists are written one after another on the
 * calling thread. Clips are first described as jobs that carry a size, a frame count and closures
 * for painting and sound, then sorted and handed to the job runner. The contact sheet calls the
 * same drawing functions with sizes the clips use, but paints single frames and encodes nothing.
 */
#include "assets/tool/AnimalContent.h"

#include <cairo.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "assets/animals/AnimalArt.h"
#include "assets/animals/AnimalCatalog.h"
#include "assets/tool/AnimalSounds.h"
#include "assets/tool/BundleUtil.h"
#include "assets/tool/ClipEncoder.h"
#include "assets/tool/SharedContent.h"
#include "platform/foundation/Log.h"

namespace knot_assets {

namespace fs = std::filesystem;

namespace {

// Checks every name before choosing anything, so a misspelt one stops the build before its first
// file is written. The pointers lead into the catalogue itself, which must stay in place while
// jobs and cells made from them are in use. A name given twice still yields one entry, because the
// second loop walks the catalogue and not the names.
std::vector<const Animal*> selectAnimals(const std::vector<std::string>& names) {
    std::vector<const Animal*> chosen;
    for (const auto& name : names) {
        if (!animalNamed(name)) throw BuildError("no animal named \"" + name + "\"");
    }
    // Table order, each once, whatever order the names came in.
    for (const auto& animal : animalCatalog()) {
        if (std::find(names.begin(), names.end(), animal.name) != names.end()) chosen.push_back(&animal);
    }
    return chosen;
}

// Everything needed to produce one clip later, possibly on another thread, so the closures must
// own or outlive what they use. The default for `sound` lets silent clips be listed with just the
// five leading values.
struct ClipJob {
    std::string file;
    int width, height, frames;
    FramePainter paint;
    // Writes the clip's sound track and answers its file; empty for a
    // silent clip.
    std::function<fs::path(const BundleContext&)> sound = {};
};

// Lists an animal's 14 clips: one moves clip, an inflation clip and four blur stages for each of
// two device classes, and three blur stages shared by the devices. Nothing is drawn here. The
// closures keep a reference to `animal`, so it has to be the catalogue's entry and not a temporary
// copy.
std::vector<ClipJob> clipJobs(const Animal& animal) {
    std::vector<ClipJob> jobs;
    // Shared between the paint and sound closures, which outlive this call. Using one layout for
    // both keeps the calls on the same frames as the movements they belong to.
    auto layout = std::make_shared<MovesClipLayout>(movesClipLayout(animal));
    jobs.push_back({movesClipFile(animal), kPadClipWidth, kPadClipHeight, layout->frameCount,
                    [&animal, layout](cairo_t* cr, int frame) {
                        drawMovesFrame(cr, kPadClipWidth, kPadClipHeight, animal, *layout, frame);
                    },
                    [&animal, layout](const BundleContext& context) {
                        // The animal's name keeps the tracks of different animals apart in the
                        // work folder, where several jobs may be writing at once.
                        fs::path track = context.work / (animal.name + "-moves.wav");
                        writeMovesSoundTrack(context, animal, *layout, track);
                        return track;
                    }});
    for (DeviceClass device : {DeviceClass::Pad, DeviceClass::Phone}) {
        int w = device == DeviceClass::Pad ? kPadClipWidth : kPhoneClipWidth;
        int h = device == DeviceClass::Pad ? kPadClipHeight : kPhoneClipHeight;
        // The sizes, and the stage below, are captured by value because these locals are gone by
        // the time the painter runs.
        jobs.push_back({inflationClipFile(animal, device), w, h, kInflationFrames,
                        [&animal, w, h](cairo_t* cr, int frame) { drawInflationFrame(cr, w, h, animal, frame); }});
        for (int stage = 0; stage < kBlurStages; ++stage) {
            jobs.push_back(
                {blurClipFile(animal, stage, device), w, h, kBlurStageFrames,
                 [&animal, w, h, stage](cairo_t* cr, int frame) { drawBlurFrame(cr, w, h, animal, stage, frame); }});
        }
    }
    // The balloon-babies screen plays the stages after the first from one
    // clip for every device, at the phone's size.
    for (int stage = 1; stage < kBlurStages; ++stage) {
        // The painter gets the same size, stage and frame as the phone's own blur clip, so the two
        // differ in file name and not in drawing.
        jobs.push_back({universalBlurClipFile(animal, stage), kPhoneClipWidth, kPhoneClipHeight, kBlurStageFrames,
                        [&animal, stage](cairo_t* cr, int frame) {
                            drawBlurFrame(cr, kPhoneClipWidth, kPhoneClipHeight, animal, stage, frame);
                        }});
    }
    return jobs;
}

enum class PictureFormat { Png, Jpeg };

// Paints one picture in memory and saves it in the format asked for. The drawing context is
// released before the surface is saved, and the surface is released whether or not saving
// succeeds; a failure to write still reaches the caller.
void writePicture(const fs::path& path, int width, int height, PictureFormat format,
                  const std::function<void(cairo_t*)>& paint) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    paint(cr);
    cairo_destroy(cr);
    try {
        if (format == PictureFormat::Png)
            writePng(surface, path);
        else
            writeJpeg(surface, path, 90);
    } catch (...) {
        cairo_surface_destroy(surface);
        throw;
    }
    cairo_surface_destroy(surface);
}

// The picture that slides in before the clip is ready, per device variant:
// the balloon as large as that device's clip shows it, so that the hand-over
// to the clip is seamless. The picture is half the clip view's height wide
// and three quarters of it high, in points; the plain file stays for the
// sprite sheet and the phone's babies screen.
void writeBalloonPictureVariants(const Animal& animal, const fs::path& folder) {
    // The tablet's view height counts as twice its clip height. For "@2x~ipad" that gives 2 * 2 =
    // 4 clip heights in pixels, so the picture is 2 clip heights wide and 3 high.
    struct PictureVariant {
        const char* suffix;
        double viewHeight;  // points
        double pixelsPerPoint;
    };
    static const PictureVariant variants[] = {
        {"~iphone", kPhoneClipHeight, 1}, {"@2x~iphone", kPhoneClipHeight, 2}, {"-568h@2x~iphone", kPhoneClipHeight, 2},
        {"~ipad", 2 * kPadClipHeight, 1}, {"@2x~ipad", 2 * kPadClipHeight, 2},
    };
    for (const PictureVariant& v : variants) {
        // The painter receives the full view height as well as the picture's own size, since the
        // balloon is scaled to the view and not to the picture.
        const double height = v.viewHeight * v.pixelsPerPoint;
        const int w = static_cast<int>(height * 0.5), h = static_cast<int>(height * 0.75);
        writePicture(folder / balloonPictureFile(animal, v.suffix), w, h, PictureFormat::Png,
                     [&](cairo_t* cr) { drawBalloonPictureAsClipShowsIt(cr, w, h, animal, height); });
    }
}

void writeBalloonPictures(const Animal& animal, const fs::path& folder) {
    writePicture(folder / balloonPictureFile(animal), kBalloonPictureWidth, kBalloonPictureHeight, PictureFormat::Png,
                 [&](cairo_t* cr) { drawBalloonPicture(cr, kBalloonPictureWidth, kBalloonPictureHeight, animal); });
    writeBalloonPictureVariants(animal, folder);
    writePicture(folder / screenBalloonPictureFile(animal), kScreenBalloonPictureWidth, kScreenBalloonPictureHeight,
                 PictureFormat::Jpeg, [&](cairo_t* cr) {
                     drawScreenBalloonPicture(cr, kScreenBalloonPictureWidth, kScreenBalloonPictureHeight, animal);
                 });
}

// The balloon pictures again, as one sprite sheet "InflationFrames1" whose
// frames carry the pictures' file names, for the game data to load up front.
void writeFirstFramesSheet(const std::vector<const Animal*>& animals, const fs::path& folder) {
    std::vector<shared::SheetFrame> frames;
    for (const Animal* animal : animals) {
        // The pointer is captured by value, so each frame keeps its own animal after the loop
        // variable has moved on.
        frames.push_back(
            {{balloonPictureFile(*animal)}, kBalloonPictureWidth, kBalloonPictureHeight, [animal](cairo_t* cr) {
                 drawBalloonPicture(cr, kBalloonPictureWidth, kBalloonPictureHeight, *animal);
             }});
    }
    shared::writeSpriteSheet(folder, "InflationFrames1", "", frames);
}

// The sheets the background texture loader warms the caches with: a few
// frames of the inflation ("<name>_inflate") and of blur stages 1 and 2
// ("<name>_blur1", "<name>_blur2"), as 16-bit PVR textures with their frame
// lists, at half the phone clip's size. Frames are named
// "<sheet>_<n>.png", n from 0.
void writeLoaderSheets(const Animal& animal, const fs::path& folder) {
    // Integer halves of the phone clip's size; the frames are drawn afresh at this size and not
    // scaled down from the clip.
    constexpr int kFrames = 4, kWidth = kPhoneClipWidth / 2, kHeight = kPhoneClipHeight / 2;
    auto sheet = [&](const std::string& base, const std::function<void(cairo_t*, int)>& draw) {
        std::vector<shared::SheetFrame> frames;
        for (int i = 0; i < kFrames; ++i) {
            // `i` is copied because it changes with each turn, while `draw` can be held by
            // reference: it lives until the sheet has been written in this same call.
            frames.push_back(
                {{base + "_" + std::to_string(i) + ".png"}, kWidth, kHeight, [&draw, i](cairo_t* cr) { draw(cr, i); }});
        }
        shared::writeSpriteSheet(folder, base, "", frames, shared::SheetTexture::Pvr);
    };
    sheet(animal.name + "_inflate", [&](cairo_t* cr, int i) {
        // Spreads the four samples over the whole clip, first and last frame included: i = 0, 1,
        // 2, 3 gives frames 0, 19, 39, 59. Multiplying before dividing keeps the rounding from
        // adding up.
        drawInflationFrame(cr, kWidth, kHeight, animal, i * (kInflationFrames - 1) / (kFrames - 1));
    });
    for (int stage : {1, 2}) {
        sheet(animal.name + "_blur" + std::to_string(stage), [&](cairo_t* cr, int i) {
            // The same spread over 24 frames gives 0, 7, 15 and 23.
            drawBlurFrame(cr, kWidth, kHeight, animal, stage, i * (kBlurStageFrames - 1) / (kFrames - 1));
        });
    }
}

// Writes one property list: animal name, then chunk name, then a two-number array of start and end
// frame. An animal's dictionary is filled before it is put into the root, so the result does not
// depend on whether `set` copies it.
void writeTimings(const std::vector<const Animal*>& animals, DeviceClass device, const fs::path& path) {
    platform::Value root = platform::Value::Dictionary{};
    for (const Animal* animal : animals) {
        platform::Value chunks = platform::Value::Dictionary{};
        for (const auto& [name, range] : movieTimings(*animal, device))
            chunks.set(name, platform::Value::Array{range.first, range.second});
        root.set(animal->name, chunks);
    }
    writePropertyList(root, path);
}

}  // namespace

void buildAnimalContent(const BundleContext& context) {
    std::vector<std::string> names;
    for (const auto& animal : animalCatalog()) names.push_back(animal.name);
    buildAnimalContent(context, names);
}

// Names are resolved first, then the stills and lists are written, and the clips come last. An
// exception from an earlier step therefore ends the build before any clip is started.
void buildAnimalContent(const BundleContext& context, const std::vector<std::string>& names) {
    std::vector<const Animal*> animals = selectAnimals(names);

    for (DeviceClass device : {DeviceClass::Pad, DeviceClass::Phone})
        writeTimings(animals, device, context.out / movieTimingsFile(device));
    for (const Animal* animal : animals) {
        writeBalloonPictures(*animal, context.out);
        writeLoaderSheets(*animal, context.out);
    }
    writeFirstFramesSheet(animals, context.out);

    // This list must be complete and sorted before the tasks are made, because each task refers to
    // its element in place. The sort weighs frames times width: at equal width a 60-frame
    // inflation clip goes ahead of a 24-frame blur clip, and ties stay in catalogue order.
    std::vector<ClipJob> clips;
    for (const Animal* animal : animals) {
        for (auto& job : clipJobs(*animal)) clips.push_back(std::move(job));
    }
    // Longest first, so that the last clips to finish are short ones.
    std::stable_sort(clips.begin(), clips.end(),
                     [](const ClipJob& a, const ClipJob& b) { return a.frames * a.width > b.frames * b.width; });

    // Tasks may finish on several threads at once; the atomic increment gives each progress line
    // its own number, counted in order of completion and not of the list.
    std::atomic<int> done{0};
    const int total = static_cast<int>(clips.size());
    std::vector<std::function<void()>> tasks;
    for (const ClipJob& clip : clips) {
        // The task holds references to `context`, `clips` and `done`, so `runJobs` must not return
        // while a task is still running.
        tasks.push_back([&context, &clip, &done, total] {
            // The sound track has to exist before encoding starts, as the encoder is given its
            // path; an empty path stands for a silent clip.
            const fs::path sound = clip.sound ? clip.sound(context) : fs::path();
            encodeClip(context, context.out / clip.file, clip.width, clip.height, clip.frames, clip.paint, sound);
            progress(platform::format("[%d/%d] %s (%d frames)", ++done, total, clip.file.c_str(), clip.frames));
        });
    }
    runJobs(context.jobs, std::move(tasks));
}

void writeAnimalContactSheet(const std::vector<std::string>& names, const fs::path& path) {
    std::vector<const Animal*> animals = selectAnimals(names);

    // One cell per clip (and the balloon picture), drawn exactly as the
    // clip's frame is drawn before it goes to the encoder.
    struct Cell {
        std::string caption;
        int width, height;
        std::function<void(cairo_t*)> paint;
    };
    // Builds an animal's row of 12 cells: the balloon picture, a moves frame, and for each device
    // class an inflation frame and four blur frames. The number and order are the same for every
    // animal, which keeps the columns aligned.
    auto cellsFor = [](const Animal& animal) {
        auto layout = std::make_shared<MovesClipLayout>(movesClipLayout(animal));
        const Chunk* firstMove = nullptr;
        for (const auto& chunk : layout->chunks) {
            if (chunk.name == animal.padMoves.front().name) firstMove = &chunk;
        }
        // The frame halfway through the animal's first tablet move, rounded down: a chunk from 50
        // to 99 gives frame 74. The caption shows the number, so the frame can be found again in
        // the clip.
        int moveFrame = (firstMove->start + firstMove->end) / 2;
        const Animal* a = &animal;
        std::vector<Cell> cells;
        cells.push_back({"balloon picture", kBalloonPictureWidth, kBalloonPictureHeight, [a](cairo_t* cr) {
                             drawBalloonPicture(cr, kBalloonPictureWidth, kBalloonPictureHeight, *a);
                         }});
        cells.push_back(
            {"Play " + std::to_string(moveFrame), kPadClipWidth, kPadClipHeight, [a, layout, moveFrame](cairo_t* cr) {
                 drawMovesFrame(cr, kPadClipWidth, kPadClipHeight, *a, *layout, moveFrame);
             }});
        for (DeviceClass device : {DeviceClass::Pad, DeviceClass::Phone}) {
            int w = device == DeviceClass::Pad ? kPadClipWidth : kPhoneClipWidth;
            int h = device == DeviceClass::Pad ? kPadClipHeight : kPhoneClipHeight;
            std::string tag = deviceSuffix(device);
            // Frame 59, the clip's last, lies about 2.5 s in, well past the 26/24 s at which the
            // game takes the inflation as done.
            cells.push_back({"inflation" + tag, w, h,
                             [a, w, h](cairo_t* cr) { drawInflationFrame(cr, w, h, *a, kInflationFrames - 1); }});
            for (int stage = 0; stage < kBlurStages; ++stage)
                cells.push_back({"blur " + std::to_string(stage) + tag, w, h, [a, w, h, stage](cairo_t* cr) {
                                     // Frame 12 of 24, the middle of the stage.
                                     drawBlurFrame(cr, w, h, *a, stage, kBlurStageFrames / 2);
                                 }});
        }
        return cells;
    };

    constexpr int kThumbWidth = 170, kThumbHeight = 115, kCaption = 16, kMargin = 8, kRowLabel = 70;
    // The first row stands for all of them when the columns are counted. With 12 columns the sheet
    // is 70 + 12 * 178 + 8 = 2214 pixels wide, and eleven animals make it 8 + 11 * 139 = 1537
    // high.
    const int columns = static_cast<int>(cellsFor(*animals.front()).size());
    const int sheetWidth = kRowLabel + columns * (kThumbWidth + kMargin) + kMargin;
    const int sheetHeight = kMargin + static_cast<int>(animals.size()) * (kThumbHeight + kCaption + kMargin);

    cairo_surface_t* sheet = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, sheetWidth, sheetHeight);
    cairo_t* cr = cairo_create(sheet);
    cairo_set_source_rgb(cr, 0.97, 0.97, 0.97);
    cairo_paint(cr);
    for (std::size_t r = 0; r < animals.size(); ++r) {
        double top = kMargin + double(r) * (kThumbHeight + kCaption + kMargin);
        // Font, colour and size are set again for each row, because the captions of the row before
        // leave their own behind.
        cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_set_font_size(cr, 14);
        cairo_move_to(cr, 6, top + kThumbHeight / 2.0);
        cairo_show_text(cr, animals[r]->name.c_str());
        std::vector<Cell> cells = cellsFor(*animals[r]);
        for (std::size_t c = 0; c < cells.size(); ++c) {
            const Cell& cell = cells[c];
            double left = kRowLabel + kMargin + double(c) * (kThumbWidth + kMargin);
            // The cell is painted at its full size on a surface of its own and shrunk afterwards,
            // so the painter works with the same dimensions as for the real picture or clip.
            cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cell.width, cell.height);
            cairo_t* icr = cairo_create(image);
            cell.paint(icr);
            cairo_destroy(icr);
            // The smaller ratio fits the whole image into the thumbnail without distortion. A 680
            // by 230 image gets min(0.25, 0.5) = 0.25, becomes 170 by 57.5 and is centred with
            // 28.75 pixels above and below.
            double scale = std::min(double(kThumbWidth) / cell.width, double(kThumbHeight) / cell.height);
            // Limits the shift and scale to this thumbnail; without the matching restore the
            // caption and all later cells would be placed in scaled coordinates.
            cairo_save(cr);
            cairo_rectangle(cr, left, top, kThumbWidth, kThumbHeight);
            cairo_set_source_rgb(cr, 0.80, 0.80, 0.82);  // shows through a transparent picture
            cairo_fill(cr);
            cairo_translate(cr, left + (kThumbWidth - cell.width * scale) / 2,
                            top + (kThumbHeight - cell.height * scale) / 2);
            cairo_scale(cr, scale, scale);
            cairo_set_source_surface(cr, image, 0, 0);
            cairo_paint(cr);
            cairo_restore(cr);
            cairo_surface_destroy(image);
            cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
            cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
            cairo_set_font_size(cr, 11);
            // The baseline sits 12 pixels into the 16-pixel strip reserved under each thumbnail.
            cairo_move_to(cr, left, top + kThumbHeight + 12);
            cairo_show_text(cr, cell.caption.c_str());
        }
    }
    cairo_destroy(cr);
    try {
        writePng(sheet, path);
    } catch (...) {
        cairo_surface_destroy(sheet);
        throw;
    }
    cairo_surface_destroy(sheet);
}

}  // namespace knot_assets
