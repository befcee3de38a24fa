#pragma once

// The one failure type of voice input. Each kind has a fixed display text
// (or carries its own), a code the interface translates ("voice." + code)
// and a core error kind for places where a voice failure travels as a
// `CoreError` (the command line).

#include "sorvanel/core/error.hpp"

#include <cstdint>
#include <exception>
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

class VoiceError : public std::exception {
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

    VoiceErrorKind kind() const noexcept { return m_kind; }
    // permission_denied, no_input_device, ...
    std::string_view code() const noexcept;
    // The text the user sees.
    const std::string& display() const noexcept { return m_display; }
    const char* what() const noexcept override { return m_display.c_str(); }

    bool operator==(const VoiceError& other) const {
        return m_kind == other.m_kind && m_display == other.m_display;
    }

private:
    VoiceError(VoiceErrorKind kind, std::string display);
    VoiceErrorKind m_kind;
    std::string m_display;
};

// `sorvanel_voice::display_voice_error`.
std::string display_voice_error(const VoiceError& error);

// The record the interface receives: code "voice.<code>", the display text.
core::CommandError voice_error_key_and_text(const VoiceError& error);

// The core error for a failure that leaves voice input as one: the device
// failures are Unsupported, a missing model NotFound, all others Runtime.
core::CoreError voice_error_to_core(const VoiceError& error);

}  // namespace sorvanel::voice
