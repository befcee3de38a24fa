#pragma once

// The one failure type of voice input: a `CoreError` whose core kind follows
// the voice kind (the device failures Unsupported, a missing model NotFound,
// all others Runtime) and whose command code is "voice." + code, so the
// interface can name each failure while the console reports it like any
// other. Each kind has a fixed text or carries its own, the message.

#include "sorvanel/core/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace sorvanel::voice {

// In the order of their codes.
enum class VoiceErrorKind {
    NotAllowed,
    NoMicrophone,
    MicrophoneBusy,
    NoSoundServer,
    NoSpeechModel,
    NotEnoughMemory,
    Cancelled,
    TooShort,
    NothingRecognised,
    Silence,
    WrongState,
    Audio,
    Backend,
};

class VoiceError : public core::CoreError {
public:
    // A kind that carries nothing.
    explicit VoiceError(VoiceErrorKind kind);

    static VoiceError not_enough_memory(std::uint64_t needed_bytes, std::uint64_t available_bytes);
    // "already recording" or "not recording".
    static VoiceError wrong_state(std::string text);
    static VoiceError audio(std::string text);
    static VoiceError backend(std::string text);
    // Silence in a file the user gave, not in a recording: "silence: the
    // file holds no sound".
    static VoiceError silent_file();

    VoiceErrorKind voice_kind() const noexcept { return m_voice_kind; }
    // permission_denied, no_input_device, ...
    std::string_view code() const noexcept;

    bool operator==(const VoiceError& other) const {
        return m_voice_kind == other.m_voice_kind && message() == other.message();
    }

private:
    VoiceError(VoiceErrorKind kind, std::string text);
    VoiceErrorKind m_voice_kind;
};

// `sorvanel_voice::display_voice_error`: the text the user sees, without a
// kind's prefix.
std::string display_voice_error(const VoiceError& error);

}  // namespace sorvanel::voice
