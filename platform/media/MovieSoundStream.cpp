#include "platform/media/MovieSoundStream.h"

#include <AL/al.h>

#include <algorithm>

#include "platform/media/AudioOutput.h"
#include "platform/media/SoundLibrary.h"

namespace platform {

MovieSoundStream::Format MovieSoundStream::outputFormat() {
    AudioOutput& output = AudioOutput::shared();
    if (!output.isAvailable()) return {};
    return {output.sampleRate(), 2};
}

std::unique_ptr<MovieSoundStream> MovieSoundStream::make(const Format& format) {
    if (format.rate <= 0 || format.channels < 1 || format.channels > 2) return nullptr;
    SoundCall call;
    if (!call || !AudioOutput::shared().isAvailable()) return nullptr;
    alGetError();
    ALuint source = 0;
    alGenSources(1, &source);
    if (alGetError() != AL_NO_ERROR) return nullptr;
    std::unique_ptr<MovieSoundStream> stream(new MovieSoundStream());
    stream->_format = format;
    stream->_source = source;
    alSourcei(source, AL_SOURCE_RELATIVE, AL_TRUE);
    alSource3f(source, AL_POSITION, 0, 0, 0);
    return stream;
}

MovieSoundStream::~MovieSoundStream() {
    std::lock_guard lock(_mutex);
    SoundCall call;
    if (!call) return;
    ALuint source = _source;
    alSourceStop(source);
    alSourcei(source, AL_BUFFER, 0);
    alDeleteSources(1, &source);
    for (const auto& [buffer, frames] : _queued) {
        ALuint b = buffer;
        alDeleteBuffers(1, &b);
    }
    for (ALuint b : _free) alDeleteBuffers(1, &b);
}

void MovieSoundStream::takeBackPlayed() const {
    ALint processed = 0;
    alGetSourcei(_source, AL_BUFFERS_PROCESSED, &processed);
    for (; processed > 0 && !_queued.empty(); --processed) {
        ALuint buffer = 0;
        alSourceUnqueueBuffers(_source, 1, &buffer);
        if (buffer != _queued.front().first) break;  // never: the source plays its queue in order
        _played += _queued.front().second;
        _queued.erase(_queued.begin());
        _free.push_back(buffer);
    }
}

void MovieSoundStream::resume() const {
    if (!_playing || _queued.empty()) return;
    ALint state = AL_STOPPED;
    alGetSourcei(_source, AL_SOURCE_STATE, &state);
    if (state != AL_PLAYING) alSourcePlay(_source);
}

void MovieSoundStream::queue(const std::int16_t* samples, std::size_t count) {
    const std::size_t frames = count / static_cast<std::size_t>(_format.channels);
    if (frames == 0) return;
    std::lock_guard lock(_mutex);
    SoundCall call;
    if (!call) return;
    takeBackPlayed();
    ALuint buffer = 0;
    if (!_free.empty()) {
        buffer = _free.back();
        _free.pop_back();
    } else {
        alGetError();
        alGenBuffers(1, &buffer);
        if (alGetError() != AL_NO_ERROR) return;
    }
    alBufferData(buffer, _format.channels == 1 ? AL_FORMAT_MONO16 : AL_FORMAT_STEREO16, samples,
                 static_cast<ALsizei>(frames * _format.channels * sizeof(std::int16_t)), _format.rate);
    alSourceQueueBuffers(_source, 1, &buffer);
    _queued.emplace_back(buffer, frames);
    _total += frames;
    resume();
}

void MovieSoundStream::play(double rate) {
    std::lock_guard lock(_mutex);
    _playing = true;
    _rate = std::clamp(rate, 0.25, 4.0);
    SoundCall call;
    if (!call) return;
    alSourcef(_source, AL_PITCH, static_cast<ALfloat>(_rate));
    takeBackPlayed();
    resume();
}

std::uint64_t MovieSoundStream::framesPlayed() const {
    std::lock_guard lock(_mutex);
    SoundCall call;
    if (!call) return _played;
    takeBackPlayed();
    // The offset counts from the first buffer still queued.
    ALint offset = 0;
    alGetSourcei(_source, AL_SAMPLE_OFFSET, &offset);
    std::uint64_t queued = 0;
    for (const auto& [buffer, frames] : _queued) queued += frames;
    return _played + std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(offset, 0)), queued);
}

std::uint64_t MovieSoundStream::framesQueued() const {
    std::lock_guard lock(_mutex);
    return _total;
}

bool MovieSoundStream::isSounding() const {
    std::lock_guard lock(_mutex);
    if (!_playing) return false;
    SoundCall call;
    if (!call) return false;
    ALint state = AL_STOPPED;
    alGetSourcei(_source, AL_SOURCE_STATE, &state);
    return state == AL_PLAYING;
}

}  // namespace platform
