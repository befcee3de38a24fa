#pragma once

// The PulseAudio client library, opened the first time capture is used, so a
// run that never records maps none of it nor the chain it pulls in (D-Bus,
// systemd, libsndfile, X11's xcb). The headers give the types and signatures
// only; every function the capture host calls is looked up once into `Api`,
// and the host calls the real library through it.

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>
#include <pulse/sample.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

namespace sorvanel::voice::capture::pulse {

// The file name the library's package installs for its ABI.
inline constexpr const char* kLibraryName = "libpulse.so.0";

// Each entry X(name) stands for the library's pa_<name>. One list gives the
// member, its type and the symbol looked up, so the three cannot disagree.
// clang-format off
#define SORVANEL_PULSE_FUNCTIONS(X) \
    X(strerror) \
    X(threaded_mainloop_new) \
    X(threaded_mainloop_free) \
    X(threaded_mainloop_start) \
    X(threaded_mainloop_stop) \
    X(threaded_mainloop_lock) \
    X(threaded_mainloop_unlock) \
    X(threaded_mainloop_get_api) \
    X(context_new) \
    X(context_connect) \
    X(context_disconnect) \
    X(context_unref) \
    X(context_get_state) \
    X(context_errno) \
    X(context_get_server_info) \
    X(context_get_source_info_by_name) \
    X(context_get_source_info_list) \
    X(context_get_sink_info_list) \
    X(operation_cancel) \
    X(operation_unref) \
    X(sample_spec_valid) \
    X(usec_to_bytes) \
    X(stream_new) \
    X(stream_unref) \
    X(stream_connect_record) \
    X(stream_disconnect) \
    X(stream_get_state) \
    X(stream_get_context) \
    X(stream_set_read_callback) \
    X(stream_set_state_callback) \
    X(stream_cork) \
    X(stream_readable_size) \
    X(stream_peek) \
    X(stream_drop)
// clang-format on

struct Api {
#define SORVANEL_PULSE_MEMBER(name) decltype(&::pa_##name) name = nullptr;
    SORVANEL_PULSE_FUNCTIONS(SORVANEL_PULSE_MEMBER)
#undef SORVANEL_PULSE_MEMBER
};

// Any thread. Opens the library on the first call and gives the same table
// from then on. Throws VoiceError (NoSoundServer) when the library or one of
// its functions is missing; the reason, with the library's name and the
// loader's words, is logged once.
const Api& api();

}  // namespace sorvanel::voice::capture::pulse
