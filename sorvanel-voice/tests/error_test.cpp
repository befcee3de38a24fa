/*
 * Pins the public face of voice errors: the short code, the text shown to people and the core
 * error kind behind each one. A table lists the errors with their expected values, and a single
 * loop checks the VoiceError directly, then throws it and checks it again through its base class.
 * Codes and texts are compared in full, so a change of wording must be made here as well.
 */
#include "sorvanel/voice/error.hpp"

#include <gtest/gtest.h>

namespace sorvanel::voice {
namespace {

struct ErrorCase {
    // Held by value, while the views beside it point at string literals, which last for the whole
    // program.
    VoiceError error;
    std::string_view code;
    std::string_view text;
    core::ErrorKind core_kind;
};

TEST(VoiceError, EveryKindHasItsCodeTextAndCoreKind) {
    using K = VoiceErrorKind;
    using C = core::ErrorKind;
    // The table is written by hand, so a new kind needs its own row. In the memory case a megabyte
    // is 1048576 bytes: 381681664 is exactly 364 of them, and 209715199 is one byte short of 200,
    // so it is rounded down to 199. An empty backend text stays empty and gets no default.
    const ErrorCase cases[] = {
        {VoiceError(K::NotAllowed), "permission_denied",
         "Sorvanel is not allowed to use the microphone", C::Unsupported},
        {VoiceError(K::NoMicrophone), "no_input_device", "no microphone is available",
         C::Unsupported},
        {VoiceError(K::MicrophoneBusy), "device_busy",
         "the microphone is in use by another program", C::Unsupported},
        {VoiceError(K::NoSoundServer), "sound_server_down",
         "no sound server answers (PipeWire or PulseAudio): start it, or log in to a desktop "
         "session, then try again",
         C::Unsupported},
        {VoiceError(K::NoSpeechModel), "model_missing", "no speech model is installed",
         C::NotFound},
        {VoiceError::not_enough_memory(381'681'664, 209'715'199), "not_enough_memory",
         "the speech model needs 364 MB and 199 MB is free", C::Runtime},
        {VoiceError(K::Cancelled), "cancelled", "cancelled", C::Runtime},
        {VoiceError(K::TooShort), "nothing_recorded", "the recording was too short", C::Runtime},
        {VoiceError(K::NothingRecognised), "nothing_heard",
         "no speech was recognised in the recording", C::Runtime},
        {VoiceError(K::Silence), "silence",
         "silence: the microphone delivered no sound. Check the input device and its level in "
         "the system's sound settings; in a virtual machine, check that the microphone is passed "
         "through to it; and check that the system allows Sorvanel to use the microphone "
         "(privacy settings)",
         C::Runtime},
        {VoiceError::wrong_state("already recording"), "wrong_state", "already recording",
         C::Runtime},
        {VoiceError::audio("the recording was lost"), "audio", "the recording was lost",
         C::Runtime},
        {VoiceError::backend(""), "backend", "", C::Runtime},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.code));
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(display_voice_error(c.error), c.text);
        // Thrown, it is caught as any core error: the interface's record has
        // the voice code and the bare text, the console line the core kind.
        try {
            // Throws a copy, since the case is const. Catching by reference to the base keeps the
            // whole VoiceError, so its own code is still there for the conversion below.
            throw c.error;
        } catch (const core::CoreError& caught) {
            // The record puts "voice." before the code, so "silence" becomes "voice.silence",
            // while the text gets no prefix. The outer parentheses are needed because braces do
            // not protect a comma from the macro.
            EXPECT_EQ(core::to_command_error(caught),
                      (core::CommandError{"voice." + std::string(c.code), std::string(c.text)}));
            EXPECT_EQ(caught.kind(), c.core_kind);
            EXPECT_EQ(caught.message(), c.text);
            // Only the display line carries the prefix of the core kind; the message checked above
            // is the bare text.
            EXPECT_EQ(caught.display(),
                      std::string(core::display_prefix(c.core_kind)) + std::string(c.text));
        }
    }
}

}  // namespace
}  // namespace sorvanel::voice
