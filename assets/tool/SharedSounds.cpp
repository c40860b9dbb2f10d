// The game's sounds and the three lists that name them by key
// ("InflationLayerSounds", "BlurLayerSounds", "MovesPopLayerSounds").
//
// Every sound is synthesised by sox from tones, sweeps and noise with an
// envelope; "-R" seeds its noise and dither the same way on every run, so
// the files come out byte for byte the same. The two compressed sounds are
// encoded from sox's output by ffmpeg with every version and metadata field
// left out.
#include <map>

#include "assets/tool/BundleUtil.h"
#include "assets/tool/SharedContent.h"

namespace fs = std::filesystem;

namespace knot_assets::shared {

namespace {

struct Sound {
    std::string file;                 // name in the bundle
    std::vector<std::string> effect;  // sox synthesis and effects
};

// Short mono sounds are plenty for effects and keep the bundle small.
void synthesise(const BundleContext& context, const std::vector<std::string>& effect, const fs::path& to) {
    std::vector<std::string> argv = {context.sox, "-R", "-D", "-n", "-r", "22050", "-c", "1", "-b", "16", to.string()};
    argv.insert(argv.end(), effect.begin(), effect.end());
    runProgram(argv);
}

void encodeMp3(const BundleContext& context, const fs::path& from, const fs::path& to) {
    runProgram({context.ffmpeg, "-nostdin", "-v",        "error",         "-y", "-i",   from.string(), "-fflags",
                "+bitexact",    "-flags:a", "+bitexact", "-map_metadata", "-1", "-c:a", "libmp3lame",  "-b:a",
                "48k",          "-threads", "1",         to.string()});
}

const std::vector<Sound>& sounds() {
    static const auto& all = *new std::vector<Sound>{
        // The balloon sliding in.
        {"swiped.aif",
         {"synth", "0.4", "pinknoise", "band", "1800", "1400", "fade", "q", "0.08", "0.4", "0.25", "vol", "0.7"}},
        // Full balloon: a bright rising chirp.
        {"inflationComplete.aif",
         {"synth", "0.7", "sine", "523:1568", "tremolo", "9", "30", "fade", "q", "0.01", "0.7", "0.3", "vol", "0.6"}},
        // Hints: a breathy puff and a soft two-tone ding.
        {"blowHint.aif",
         {"synth", "0.6", "brownnoise", "lowpass", "900", "tremolo", "3", "60", "fade", "h", "0.1", "0.6", "0.3"}},
        {"swipeHint.aif", {"synth", "0.5", "sine", "880:1320", "fade", "q", "0.01", "0.5", "0.4", "vol", "0.5"}},
        {"shakeHint.aif",
         {"synth", "0.5", "brownnoise", "highpass", "400", "tremolo", "16", "90", "fade", "q", "0.02", "0.5", "0.2"}},
        {"scribbleHint.aif",
         {"synth", "0.5", "pinknoise", "band", "3000", "1500", "tremolo", "11", "80", "fade", "q", "0.02", "0.5", "0.2",
          "vol", "0.8"}},
        // Blur stages: a rubbery squeak while the balloon twists, a chime per
        // stage, a fanfare at the end.
        {"balloonMake.aif",
         {"synth", "0.7", "square", "260:520", "lowpass", "1400", "tremolo", "12", "60", "fade", "q", "0.02", "0.7",
          "0.2", "vol", "0.5"}},
        {"stageComplete.aif", {"synth", "0.5", "pluck", "784", "fade", "q", "0.005", "0.5", "0.3"}},
        {"balloonDone.aif",
         {"synth", "1.0", "sine", "392:1175", "tremolo", "6", "40", "fade", "q", "0.02", "1.0", "0.4", "vol", "0.7"}},
        // Pumping, leaking and popping.
        {"balloonExpand.aif",
         {"synth", "1.2", "sawtooth", "180:340", "lowpass", "1000", "tremolo", "7", "30", "fade", "q", "0.05", "1.2",
          "0.2", "vol", "0.5"}},
        {"balloonLeak.aif",
         {"synth", "1.5", "pinknoise", "highpass", "2500", "fade", "q", "0.05", "1.5", "0.6", "vol", "0.6"}},
        // Air rushing out of the neck: a hiss that flutters.
        {"airLeak.aif",
         {"synth", "1.2", "pinknoise", "band", "4500", "3000", "tremolo", "23", "70", "fade", "q", "0.02", "1.2", "0.7",
          "vol", "0.6"}},
        // A sharp burst over a low thump, gone in a tenth of a second.
        {"balloonPop.aif",
         {"synth", "0.08", "whitenoise", "synth", "0.08", "sine", "mix", "70", "fade", "p", "0", "0.08", "0.075", "pad",
          "0", "0.12"}},
        // The camera.
        {"cameraDissolve.aif",
         {"synth", "0.6", "sine", "1200:2400", "tremolo", "20", "50", "fade", "q", "0.05", "0.6", "0.3", "vol", "0.4"}},
        {"cameraPictureTake.aif",
         {"synth", "0.15", "whitenoise", "highpass", "1500", "fade", "p", "0.001", "0.15", "0.12"}},
    };
    return all;
}

}  // namespace

void buildSounds(const BundleContext& context) {
    const fs::path& out = context.out;
    for (const Sound& sound : sounds()) synthesise(context, sound.effect, out / sound.file);

    // The inflate sound plays while the child blows: the rubber squeaks as it
    // stretches, in short rising squeals.
    const fs::path work = context.work / "sounds";
    fs::create_directories(work);
    synthesise(context,
               {"synth", "0.25", "sawtooth", "700:1400", "lowpass", "3200", "tremolo", "30", "35", "fade", "q", "0.02",
                "0.25", "0.06", "repeat", "5", "vol", "0.45"},
               work / "balloonblow.wav");
    encodeMp3(context, work / "balloonblow.wav", out / "balloonblow.mp3");

    // The parents gate's refusal: "uh-uh", two falling hums.
    synthesise(context, {"synth", "0.22", "sine", "233", "fade", "q", "0.02", "0.22", "0.06", "pad", "0", "0.1"},
               work / "uh1.wav");
    synthesise(context, {"synth", "0.3", "sine", "185", "fade", "q", "0.02", "0.3", "0.1"}, work / "uh2.wav");
    runProgram({context.sox, "-R", "-D", (work / "uh1.wav").string(), (work / "uh2.wav").string(),
                (work / "uhuh.wav").string()});
    encodeMp3(context, work / "uhuh.wav", out / "Assets.bundle" / "failSoundUhUh.mp3");

    const std::map<std::string, std::map<std::string, std::string>> lists = {
        {"InflationLayerSounds.plist",
         {{"swipedSound", "swiped.aif"},
          {"inflationCompleteSound", "inflationComplete.aif"},
          {"blowIconSound", "blowHint.aif"},
          {"hintSound", "swipeHint.aif"}}},
        {"BlurLayerSounds.plist",
         {{"balloonMake", "balloonMake.aif"},
          {"stageComplete", "stageComplete.aif"},
          {"balloonDone", "balloonDone.aif"},
          {"shakeHint", "shakeHint.aif"},
          {"scribbleHint", "scribbleHint.aif"}}},
        {"MovesPopLayerSounds.plist",
         {{"balloonExpand", "balloonExpand.aif"},
          {"balloonLeak", "balloonLeak.aif"},
          {"balloonPop", "balloonPop.aif"},
          {"cameraDissolve", "cameraDissolve.aif"},
          {"cameraPictureTake", "cameraPictureTake.aif"}}},
    };
    for (const auto& [file, entries] : lists) {
        platform::Value::Dictionary list;
        for (const auto& [key, sound] : entries) list[key] = sound;
        writePropertyList(std::move(list), out / file);
    }
}

}  // namespace knot_assets::shared
