#include "assets/tool/AnimalSounds.h"

#include <algorithm>
#include <map>
#include <optional>

#include "assets/tool/BundleUtil.h"

namespace knot_assets {

namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

// One strand of a call. Spoken words are bent by `effects`; without words,
// `effects` synthesise the strand (they start with sox's "synth"). A strand
// that starts later begins its effects with "pad SECONDS".
struct Strand {
    std::string words;  // for espeak-ng; empty: synthesised
    int pitch = 50;     // espeak-ng's 0..99
    int speed = 150;    // words a minute
    Args effects;
};

// A call: its strands, mixed, then brought to `peakDb` below full scale, so
// that loud calls and small effects keep their places against one another
// and against the game's other sounds (which peak between -1 and -6 dB).
struct Call {
    std::vector<Strand> strands;
    double peakDb = -3;
};

Strand said(std::string words, int pitch, int speed, Args effects) {
    return {std::move(words), pitch, speed, std::move(effects)};
}
Strand synth(Args effects) { return {{}, 0, 0, std::move(effects)}; }

// Clip-clop: two hooves, a quarter of a second apart each.
std::vector<Strand> hooves(double tempo, int beats) {
    const std::string gap = std::to_string(tempo - 0.05);
    const std::string repeats = std::to_string(beats - 1);
    return {
        synth({"synth", "0.05", "pluck", "520", "fade", "p", "0", "0.05", "0.04", "pad", "0", gap, "repeat", repeats}),
        synth({"synth", "0.05", "pluck", "390", "fade", "p", "0", "0.05", "0.04", "pad", std::to_string(tempo / 2), gap,
               "repeat", repeats})};
}

// A rubbery spring, up or down.
Strand boing(const std::string& from, const std::string& to, double seconds, double startAt = 0) {
    const std::string length = std::to_string(seconds);
    return synth({"synth", length, "sine", from + ":" + to, "tremolo", "12", "55", "fade", "p", "0.005", length,
                  std::to_string(seconds * 0.7), "pad", std::to_string(startAt)});
}

// Every animal's calls, by chunk name. Each lies in its own stretch of the
// clip and is cut to it, so a call may be written a little long.
const std::map<std::string, std::map<std::string, Call>>& calls() {
    static const auto& all = *new std::map<std::string, std::map<std::string, Call>>{
        {"trex",
         {
             // A deep, growling roar over a rumble of the ground.
             {"roar",
              {{said("rrrawrrr", 5, 110, {"pitch", "-700", "overdrive", "12", "lowpass", "1800", "reverb", "40"}),
                synth({"synth", "1.0", "brownnoise", "lowpass", "300", "tremolo", "18", "60", "fade", "q", "0.1", "1.0",
                       "0.4", "vol", "0.6"})},
               -1}},
             // Three snaps of big jaws.
             {"chomp",
              {{synth({"synth", "0.09", "square", "110", "lowpass", "900", "fade", "p", "0", "0.09", "0.07", "pad", "0",
                       "0.16", "repeat", "2"}),
                synth({"synth", "0.02", "whitenoise", "highpass", "2500", "fade", "p", "0", "0.02", "0.02", "pad", "0",
                       "0.23", "repeat", "2", "vol", "0.5"})},
               -4}},
             // Two heavy footfalls that shake the floor.
             {"stomp",
              {{synth({"synth", "0.25", "sine", "60:35", "fade", "p", "0", "0.25", "0.2", "overdrive", "8", "pad", "0",
                       "0.1", "repeat", "1"}),
                synth({"synth", "0.7", "brownnoise", "lowpass", "200", "fade", "p", "0", "0.7", "0.6"})},
               -2}},
             // The colours change: a shimmering glide upwards.
             {"color",
              {{synth({"synth", "0.9", "sine", "880:1760", "tremolo", "12", "90", "fade", "q", "0.02", "0.9", "0.4"}),
                synth({"synth", "0.9", "sine", "1320:2640", "tremolo", "9", "70", "fade", "q", "0.1", "0.9", "0.4",
                       "vol", "0.5"})},
               -6}},
         }},
        {"lion",
         {
             // Slurps of a rough tongue.
             {"lick",
              {{synth({"synth", "0.18", "pinknoise", "band", "1200", "600", "tremolo", "30", "70", "fade", "h", "0.03",
                       "0.18", "0.1", "pad", "0", "0.12", "repeat", "3"})},
               -6}},
             // A low growl, the rush of the leap and the landing.
             {"pounce",
              {{said("grrr", 20, 100, {"pitch", "-300", "overdrive", "6", "tremolo", "25", "40"}),
                synth(
                    {"synth", "0.6", "brownnoise", "highpass", "200", "fade", "q", "0.3", "0.6", "0.25", "pad", "1.0"}),
                synth({"synth", "0.2", "sine", "80:45", "fade", "p", "0", "0.2", "0.18", "pad", "1.6"})},
               -3}},
             // A long, proud roar: higher and rounder than the dinosaur's.
             {"roar",
              {{said("rooaaarr", 25, 80, {"pitch", "-400", "overdrive", "10", "tremolo", "6", "20", "reverb", "50"}),
                synth(
                    {"synth", "1.6", "brownnoise", "lowpass", "400", "fade", "q", "0.2", "1.6", "0.6", "vol", "0.4"})},
               -1}},
         }},
        {"crab",
         {
             // Castanets and a cheerful "cha cha cha".
             {"dance",
              {{synth({"synth", "0.04", "whitenoise", "band", "3200", "800", "fade", "p", "0", "0.04", "0.035", "pad",
                       "0", "0.1", "repeat", "7"}),
                said("cha cha cha", 80, 200, {"pitch", "300"})},
               -4}},
             // Tiny feet scuttling sideways.
             {"side",
              {{synth({"synth", "0.025", "whitenoise", "highpass", "3000", "fade", "p", "0", "0.025", "0.02", "pad",
                       "0", "0.035", "repeat", "9"})},
               -7}},
         }},
        {"snake",
         {
             // A flickering hiss.
             {"tongue",
              {{synth({"synth", "0.7", "whitenoise", "highpass", "4000", "tremolo", "14", "95", "fade", "q", "0.05",
                       "0.7", "0.2"})},
               -7}},
             // The rattle of its tail.
             {"rattle",
              {{synth({"synth", "0.8", "whitenoise", "band", "5500", "2000", "tremolo", "28", "100", "fade", "q",
                       "0.02", "0.8", "0.15"})},
               -5}},
         }},
        {"fish",
         {
             // A splash and a bubble.
             {"tail",
              {{synth({"synth", "0.4", "whitenoise", "lowpass", "2500", "fade", "p", "0", "0.4", "0.35"}),
                synth({"synth", "0.08", "sine", "400:1200", "pad", "0.15"})},
               -5}},
             // "Mwah!" and the smack of the lips.
             {"kiss",
              {{said("mwah", 90, 220, {"pitch", "400"}),
                synth({"synth", "0.02", "square", "1500", "fade", "p", "0", "0.02", "0.02", "pad", "0.12"})},
               -4}},
             // A gurgling burp and the bubbles that follow it.
             {"burp",
              {{said("burrp", 15, 120, {"pitch", "-500", "overdrive", "5"}),
                synth({"synth", "0.06", "sine", "300:900", "pad", "0", "0.08", "repeat", "4", "pad", "0.4"})},
               -3}},
         }},
        {"puppy",
         {
             // Claws scratching behind an ear.
             {"scratch",
              {{synth({"synth", "0.07", "pinknoise", "band", "2200", "1200", "fade", "p", "0", "0.07", "0.05", "pad",
                       "0", "0.05", "repeat", "9"})},
               -6}},
             {"sneeze", {{said("ah, ah, choo!", 75, 170, {"pitch", "300"})}, -3}},
             // A happy yap while the tail wags.
             {"tail",
              {{said("arf arf", 85, 200, {"pitch", "500"}),
                synth({"synth", "0.6", "brownnoise", "lowpass", "700", "tremolo", "6", "90", "vol", "0.4"})},
               -3}},
         }},
        {"unicorn",
         {
             // A high whinny over the horn's sparkle.
             {"horn",
              {{said("neeeigh", 90, 110, {"pitch", "200", "tremolo", "9", "40"}),
                synth({"synth", "1.2", "sine", "1568:3136", "tremolo", "18", "70", "fade", "q", "0.05", "1.2", "0.5",
                       "vol", "0.5"})},
               -3}},
             // A swoosh round and a twinkle at the top.
             {"flip",
              {{synth({"synth", "0.8", "sine", "300:1500", "fade", "q", "0.02", "0.8", "0.3", "flanger"}),
                synth({"synth", "0.2", "pluck", "2093", "fade", "p", "0", "0.2", "0.18", "pad", "0.5"})},
               -5}},
         }},
        {"snails",
         {
             // A squeak of fright, then a tremble.
             {"scare",
              {{said("eek!", 99, 170, {"pitch", "700"}),
                synth({"synth", "0.5", "sine", "600", "tremolo", "30", "80", "vol", "0.4", "pad", "0.5"})},
               -3}},
             // Two shells meet: a soft boing and an "oops".
             {"bump", {{boing("220", "110", 0.7, 0.3), said("oops", 95, 150, {"pitch", "500", "pad", "0.5"})}, -4}},
         }},
        {"kanga",
         {
             {"joey", {{said("peek a boo", 85, 160, {"pitch", "400"})}, -3}},
             // A springy hop and the landing.
             {"jump",
              {{boing("150", "600", 0.6),
                synth({"synth", "0.15", "sine", "90:50", "fade", "p", "0", "0.15", "0.12", "pad", "0.55"})},
               -4}},
         }},
        {"duck",
         {
             // Paddling feet in the water.
             {"swim",
              {{synth({"synth", "0.1", "brownnoise", "lowpass", "800", "fade", "h", "0.02", "0.1", "0.05", "pad", "0",
                       "0.12", "repeat", "5"}),
                synth({"synth", "0.05", "sine", "500:1000", "pad", "0.3", "0.3", "repeat", "2", "vol", "0.5"})},
               -6}},
             // Flapping wings and a quack at the top.
             {"fly",
              {{synth({"synth", "0.12", "pinknoise", "band", "900", "600", "fade", "h", "0.03", "0.12", "0.06", "pad",
                       "0", "0.08", "repeat", "6"}),
                said("quack", 70, 200, {"pitch", "300", "band", "1200", "800", "overdrive", "8", "pad", "1.0"})},
               -4}},
             {"quack", {{said("quack", 70, 200, {"pitch", "300", "band", "1200", "800", "overdrive", "8"})}, -2}},
         }},
        {"sheep",
         {
             {"run", {hooves(0.25, 4), -6}},
             {"runAgain", {hooves(0.2, 5), -6}},
             // A spring into the air with a cheer.
             {"jump", {{boing("200", "700", 0.5), said("whee", 80, 150, {"pitch", "300", "pad", "0.3"})}, -4}},
             // The bleat, with a wobble in it.
             {"nod", {{said("baaa", 60, 90, {"pitch", "200", "tremolo", "7", "70"})}, -3}},
         }},
    };
    return all;
}

// The voice of an animal's curious "ooh?" before a picture: deep for the
// big ones, squeaky for the small.
Call lookCall(const Animal& animal) {
    static const auto& voices = *new std::map<std::string, std::pair<int, int>>{
        {"trex", {10, -600}}, {"lion", {25, -300}}, {"crab", {80, 300}},    {"snake", {40, 0}},
        {"fish", {85, 400}},  {"puppy", {75, 300}}, {"unicorn", {90, 200}}, {"snails", {99, 600}},
        {"kanga", {65, 100}}, {"duck", {70, 350}},  {"sheep", {55, 150}},
    };
    auto voice = voices.find(animal.name);
    const auto [pitch, cents] = voice == voices.end() ? std::pair{50, 0} : voice->second;
    return {{said("ooh?", pitch, 130, {"pitch", std::to_string(cents)})}, -6};
}

std::optional<Call> callFor(const Animal& animal, const std::string& chunk) {
    if (chunk == "Look") return lookCall(animal);
    auto animalCalls = calls().find(animal.name);
    if (animalCalls == calls().end()) return std::nullopt;
    auto call = animalCalls->second.find(chunk);
    if (call == animalCalls->second.end()) return std::nullopt;
    return call->second;
}

// The sox arguments of the track's format, for an output file.
Args format() { return {"-r", std::to_string(kSoundTrackRate), "-c", "1", "-b", "16"}; }

std::string samples(int frames) { return std::to_string(frames * (kSoundTrackRate / kClipFramesPerSecond)) + "s"; }

void makeStrand(const BundleContext& context, const Strand& strand, const fs::path& work, const fs::path& to) {
    Args argv = {context.sox, "-R", "-D"};
    if (strand.words.empty()) {
        argv.push_back("-n");
    } else {
        const fs::path spoken = work / (to.stem().string() + "-spoken.wav");
        runProgram({context.espeak, "-v", "en", "-p", std::to_string(strand.pitch), "-s", std::to_string(strand.speed),
                    "-w", spoken.string(), strand.words});
        argv.push_back(spoken.string());
    }
    Args out = format();
    argv.insert(argv.end(), out.begin(), out.end());
    argv.push_back(to.string());
    // The speaker's silence before and after the words goes.
    if (!strand.words.empty())
        argv.insert(argv.end(), {"silence", "1", "0.01", "0.5%", "reverse", "silence", "1", "0.01", "0.5%", "reverse"});
    argv.insert(argv.end(), strand.effects.begin(), strand.effects.end());
    runProgram(argv);
}

// The call, cut or padded to exactly `frames` clip frames.
void makeCall(const BundleContext& context, const Call& call, int frames, const fs::path& work, const fs::path& to) {
    Args mix = {context.sox, "-R", "-D"};
    if (call.strands.size() > 1) mix.push_back("-m");
    for (std::size_t i = 0; i < call.strands.size(); ++i) {
        const fs::path strand = work / (to.stem().string() + "-" + std::to_string(i) + ".wav");
        makeStrand(context, call.strands[i], work, strand);
        // Mixed at their own levels, not divided among them.
        if (call.strands.size() > 1) mix.insert(mix.end(), {"-v", "1"});
        mix.push_back(strand.string());
    }
    Args out = format();
    mix.insert(mix.end(), out.begin(), out.end());
    const std::string length = samples(frames);
    mix.insert(mix.end(), {to.string(), "norm", std::to_string(call.peakDb), "trim", "0", length, "fade", "t", "0.005",
                           "-0", "0.06", "pad", "0", length, "trim", "0", length});
    runProgram(mix);
}

void makeSilence(const BundleContext& context, int frames, const fs::path& to) {
    // The null input at the track's rate, so that a count of samples means
    // the same before and after.
    Args argv = {context.sox, "-R", "-D", "-r", std::to_string(kSoundTrackRate), "-c", "1", "-n"};
    Args out = format();
    argv.insert(argv.end(), out.begin(), out.end());
    argv.insert(argv.end(), {to.string(), "trim", "0", samples(frames)});
    runProgram(argv);
}

}  // namespace

std::vector<std::string> soundedChunks(const Animal& animal) {
    std::vector<std::string> names;
    for (const Chunk& chunk : movesClipLayout(animal).chunks) {
        if (callFor(animal, chunk.name)) names.push_back(chunk.name);
    }
    return names;
}

void writeMovesSoundTrack(const BundleContext& context, const Animal& animal, const MovesClipLayout& layout,
                          const fs::path& path) {
    const fs::path work = context.work / "sound-tracks" / animal.name;
    fs::create_directories(work);

    // The chunks in clip order; the deflation runs backwards over the pump
    // stages and is silent.
    std::vector<Chunk> chunks;
    for (const Chunk& chunk : layout.chunks) {
        if (chunk.end >= chunk.start) chunks.push_back(chunk);
    }
    std::sort(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) { return a.start < b.start; });

    // Pieces laid end to end: silence between calls, each call under its chunk.
    Args join = {context.sox, "-R", "-D"};
    int frame = 0;
    int piece = 0;
    int placed = 0;
    auto silence = [&](int until) {
        if (until <= frame) return;
        const fs::path file = work / ("piece-" + std::to_string(piece++) + ".wav");
        makeSilence(context, until - frame, file);
        join.push_back(file.string());
        frame = until;
    };
    for (const Chunk& chunk : chunks) {
        std::optional<Call> call = callFor(animal, chunk.name);
        if (!call) continue;
        if (chunk.start < frame) throw BuildError("overlapping chunks in the " + animal.name + " clip");
        silence(chunk.start);
        const fs::path file = work / ("piece-" + std::to_string(piece++) + "-" + chunk.name + ".wav");
        makeCall(context, *call, chunk.end - chunk.start + 1, work, file);
        join.push_back(file.string());
        frame = chunk.end + 1;
        ++placed;
    }
    silence(layout.frameCount);
    if (placed == 0) throw BuildError("the " + animal.name + " clip has no calls");
    Args out = format();
    join.insert(join.end(), out.begin(), out.end());
    join.push_back(path.string());
    runProgram(join);
}

}  // namespace knot_assets
