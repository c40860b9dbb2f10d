/*
 * Plays a movie's sound from a file decoded whole into memory, keeping it near the position the
 * caller gives. follow() is the steering call: it starts, restarts or stops the sound by comparing
 * that position with position(). Without a source the track still keeps its start position and
 * rate, but nothing is heard.
 */
#include "platform/media/MovieSoundTrack.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/Log.h"

namespace platform {

Result<std::unique_ptr<MovieSoundTrack>> MovieSoundTrack::open(const std::string& path) {
    Result<PCMBuffer> pcm = readAudioFile(path, {});
    if (!pcm) return pcm.error();
    std::unique_ptr<MovieSoundTrack> track(new MovieSoundTrack());
    track->_pcm = std::move(*pcm);
    AudioOutput& output = AudioOutput::shared();
    if (output.isAvailable()) {
        track->_buffer = output.makeBuffer(SoundData::of(track->_pcm));
        if (track->_buffer) {
            track->_source = output.makeSource();
            output.setBuffer(track->_source, track->_buffer);
        } else {
            log("MovieSoundTrack: the output cannot play the sound of %s; the movie plays silently", path.c_str());
        }
    }
    return track;
}

MovieSoundTrack::~MovieSoundTrack() {
    AudioOutput& output = AudioOutput::shared();
    if (_source) output.deleteSource(_source);
    if (_buffer) output.deleteBuffer(_buffer);
}

double MovieSoundTrack::position() const {
    if (!_source) return _startedAt;
    const SourceStatus status = AudioOutput::shared().status(_source);
    // A source that ran off the end of its sound reads 0: it stands at the end.
    if (status.state == SoundState::Stopped && _playing) return duration();
    return static_cast<double>(status.offset) / _pcm.sampleRate;
}

void MovieSoundTrack::startAt(double seconds, double rate) {
    _playing = true;
    _rate = rate;
    _startedAt = seconds;
    ++_starts;
    if (!_source) return;
    AudioOutput& output = AudioOutput::shared();
    output.setPitch(_source, static_cast<float>(rate));
    // Seconds become a frame index held to the sound's length: 2.5 s at 48,000 Hz is frame
    // 120,000.
    output.play(_source, static_cast<std::int64_t>(
                             std::min<double>(seconds * _pcm.sampleRate, static_cast<double>(_pcm.frameCount()))));
}

void MovieSoundTrack::follow(double seconds, double rate) {
    // Written as negations so that a NaN rate or position stops the sound too.
    if (!(rate > 0) || !(seconds < duration())) {
        stop();
        return;
    }
    // AL's pitch is limited; a rate outside it is not worth hearing.
    rate = std::clamp(rate, 0.25, 4.0);
    // Small differences are left alone, since each correction restarts the source. The rate
    // compared is the clamped one: a steady 8 is stored as 4 and matches on the next call.
    const bool drifted = _source && std::abs(position() - seconds) > kMaxDrift;
    if (!_playing || rate != _rate || drifted) startAt(seconds, rate);
}

void MovieSoundTrack::stop() {
    if (!_playing) return;
    // Read before _playing is cleared: position() needs the flag to tell a sound that ran out from
    // one at 0.
    _startedAt = position();
    _playing = false;
    _rate = 0;
    if (_source) AudioOutput::shared().pause(_source);
}

}  // namespace platform
