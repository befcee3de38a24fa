/*
 * Maps each kind of voice failure to a user-facing text, a short code and one of the broader core
 * error kinds. Both constructors end in the one that takes a text, which passes all three to
 * core::CoreError and keeps the precise kind. Kinds with a constant message can be built from the
 * kind alone; the named factories serve those whose text depends on the case.
 */
#include "sorvanel/voice/error.hpp"

#include <fmt/format.h>

namespace sorvanel::voice {

namespace {

// Returns an empty view for the four kinds at the end, whose message must come from the caller.
// Building one of them from the kind alone gives an error with an empty message.
std::string_view fixed_text(VoiceErrorKind kind) {
    switch (kind) {
        case VoiceErrorKind::NotAllowed:
            return "Sorvanel is not allowed to use the microphone";
        case VoiceErrorKind::NoMicrophone:
            return "no microphone is available";
        case VoiceErrorKind::MicrophoneBusy:
            return "the microphone is in use by another program";
        case VoiceErrorKind::NoSoundServer:
            return "no sound server answers (PipeWire or PulseAudio): start it, or log in to a "
                   "desktop session, then try again";
        case VoiceErrorKind::NoSpeechModel:
            return "no speech model is installed";
        case VoiceErrorKind::Cancelled:
            return "cancelled";
        case VoiceErrorKind::TooShort:
            return "the recording was too short";
        case VoiceErrorKind::NothingRecognised:
            return "no speech was recognised in the recording";
        case VoiceErrorKind::Silence:
            return "silence: the microphone delivered no sound. Check the input device and its "
                   "level in the system's sound settings; in a virtual machine, check that the "
                   "microphone is passed through to it; and check that the system allows "
                   "Sorvanel to use the microphone (privacy settings)";
        case VoiceErrorKind::NotEnoughMemory:
        case VoiceErrorKind::WrongState:
        case VoiceErrorKind::Audio:
        case VoiceErrorKind::Backend:
            break;
    }
    return {};
}

// The codes do not always follow the enumerator names: TooShort gives nothing_recorded and
// NothingRecognised gives nothing_heard. Treat them as identifiers that callers may compare.
std::string_view code_of(VoiceErrorKind kind) {
    switch (kind) {
        case VoiceErrorKind::NotAllowed:
            return "permission_denied";
        case VoiceErrorKind::NoMicrophone:
            return "no_input_device";
        case VoiceErrorKind::MicrophoneBusy:
            return "device_busy";
        case VoiceErrorKind::NoSoundServer:
            return "sound_server_down";
        case VoiceErrorKind::NoSpeechModel:
            return "model_missing";
        case VoiceErrorKind::NotEnoughMemory:
            return "not_enough_memory";
        case VoiceErrorKind::Cancelled:
            return "cancelled";
        case VoiceErrorKind::TooShort:
            return "nothing_recorded";
        case VoiceErrorKind::NothingRecognised:
            return "nothing_heard";
        case VoiceErrorKind::Silence:
            return "silence";
        case VoiceErrorKind::WrongState:
            return "wrong_state";
        case VoiceErrorKind::Audio:
            return "audio";
        case VoiceErrorKind::Backend:
            return "backend";
    }
    // Reached only by a value outside the enumerators, as each listed kind returns above.
    return "audio";
}

// A new kind falls into Runtime through the default label, without a compiler warning, unless it
// is added here.
core::ErrorKind core_kind_of(VoiceErrorKind kind) {
    switch (kind) {
        case VoiceErrorKind::NotAllowed:
        case VoiceErrorKind::NoMicrophone:
        case VoiceErrorKind::MicrophoneBusy:
        case VoiceErrorKind::NoSoundServer:
            return core::ErrorKind::Unsupported;
        case VoiceErrorKind::NoSpeechModel:
            return core::ErrorKind::NotFound;
        default:
            return core::ErrorKind::Runtime;
    }
}

}  // namespace

VoiceError::VoiceError(VoiceErrorKind kind) : VoiceError(kind, std::string(fixed_text(kind))) {}

// The kind is stored separately because the core kind is coarser and cannot be turned back:
// MicrophoneBusy and NoMicrophone both become Unsupported. MicrophoneBusy gets the code
// voice.device_busy.
VoiceError::VoiceError(VoiceErrorKind kind, std::string text)
    : core::CoreError(core_kind_of(kind), std::move(text), "voice." + std::string(code_of(kind))),
      m_voice_kind(kind) {}

// Shifting by 20 divides by 1'048'576 and rounds down: 471'859'200 bytes needed reads as 450 MB,
// and one byte less available reads as 449 MB.
VoiceError VoiceError::not_enough_memory(std::uint64_t needed_bytes,
                                         std::uint64_t available_bytes) {
    return {VoiceErrorKind::NotEnoughMemory,
            fmt::format("the speech model needs {} MB and {} MB is free", needed_bytes >> 20,
                        available_bytes >> 20)};
}

VoiceError VoiceError::wrong_state(std::string text) {
    return {VoiceErrorKind::WrongState, std::move(text)};
}

VoiceError VoiceError::audio(std::string text) { return {VoiceErrorKind::Audio, std::move(text)}; }

// Shares kind and code with a silent microphone, so callers handle both alike, but replaces the
// advice about input devices, which would not fit a file.
VoiceError VoiceError::silent_file() {
    return {VoiceErrorKind::Silence,
            "silence: the file holds no sound. Check that it is the recording you meant"};
}

VoiceError VoiceError::backend(std::string text) {
    return {VoiceErrorKind::Backend, std::move(text)};
}

// Gives the code without the "voice." prefix that the base class received. The view refers to a
// literal and outlives the error.
std::string_view VoiceError::code() const noexcept { return code_of(m_voice_kind); }

std::string display_voice_error(const VoiceError& error) { return error.message(); }

}  // namespace sorvanel::voice
