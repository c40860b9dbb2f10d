#include "platform/media/MovieSoundTrack.h"

#include <AL/al.h>

#include <algorithm>
#include <cmath>

#include "platform/foundation/Log.h"
#include "platform/media/AudioOutput.h"
#include "platform/media/SoundLibrary.h"

namespace platform {

Result<std::unique_ptr<MovieSoundTrack>> MovieSoundTrack::open(const std::string& path) {
    Result<PCMBuffer> pcm = readAudioFile(path, {});
    if (!pcm) return pcm.error();
    std::unique_ptr<MovieSoundTrack> track(new MovieSoundTrack());
    track->_pcm = std::move(*pcm);
    SoundCall call;
    track->_buffer = call ? makeOutputBuffer(track->_pcm) : 0;
    if (track->_buffer) {
        alGetError();
        ALuint source = 0;
        alGenSources(1, &source);
        if (alGetError() == AL_NO_ERROR) {
            track->_source = source;
            alSourcei(source, AL_BUFFER, static_cast<ALint>(track->_buffer));
        } else {
            log("MovieSoundTrack: no output source free for %s; the movie plays silently", path.c_str());
        }
    }
    return track;
}

MovieSoundTrack::~MovieSoundTrack() {
    SoundCall call;
    if (!call) return;
    if (_source) {
        ALuint source = _source;
        alSourceStop(source);
        alSourcei(source, AL_BUFFER, 0);
        alDeleteSources(1, &source);
    }
    if (_buffer) {
        ALuint buffer = _buffer;
        alDeleteBuffers(1, &buffer);
    }
}

double MovieSoundTrack::position() const {
    SoundCall call;
    if (!call || !_source) return _startedAt;
    ALfloat seconds = 0;
    alGetSourcef(_source, AL_SEC_OFFSET, &seconds);
    ALint state = AL_STOPPED;
    alGetSourcei(_source, AL_SOURCE_STATE, &state);
    // A source that ran off the end of its buffer reads 0: it stands at the end.
    if (state == AL_STOPPED && _playing) return duration();
    return seconds;
}

void MovieSoundTrack::startAt(double seconds, double rate) {
    _playing = true;
    _rate = rate;
    _startedAt = seconds;
    ++_starts;
    SoundCall call;
    if (!call || !_source) return;
    alSourceStop(_source);
    alSourcef(_source, AL_PITCH, static_cast<ALfloat>(rate));
    alSourcei(_source, AL_SAMPLE_OFFSET,
              static_cast<ALint>(std::min<double>(seconds * _pcm.sampleRate, static_cast<double>(_pcm.frameCount()))));
    alSourcePlay(_source);
}

void MovieSoundTrack::follow(double seconds, double rate) {
    if (!(rate > 0) || !(seconds < duration())) {
        stop();
        return;
    }
    // AL's pitch is limited; a rate outside it is not worth hearing.
    rate = std::clamp(rate, 0.25, 4.0);
    const bool drifted = _source && std::abs(position() - seconds) > kMaxDrift;
    if (!_playing || rate != _rate || drifted) startAt(seconds, rate);
}

void MovieSoundTrack::stop() {
    if (!_playing) return;
    _startedAt = position();
    _playing = false;
    _rate = 0;
    if (SoundCall call; call && _source) alSourcePause(_source);
}

}  // namespace platform
