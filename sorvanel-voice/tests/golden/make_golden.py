#!/usr/bin/env python3
"""Writes the voice library's golden files with tools independent of it.

clip.wav comes from Python's own wave module; the resampled outputs repeat
the interpolation step by step in single precision (each operation rounded
to float32, which for these operations gives exactly the float32 result).
The inputs are the same integer formulas the tests use. Run it from this
folder; the files are committed.
"""
import struct
import wave


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def input_sample(i):
    # Exactly the formula of the tests: ((i * 7919) % 2001 - 1000) / 1000 in float32.
    return f32(((i * 7919) % 2001 - 1000) / 1000.0)


def to_mono_16k(samples, channels, rate):
    m = len(samples) // channels
    mono = []
    for i in range(m):
        s = -0.0
        for c in range(channels):
            s = f32(s + samples[i * channels + c])
        mono.append(f32(s / channels))
    if rate == 16000:
        return mono
    k = m * 16000 // rate
    out = []
    for j in range(k):
        p = (j * rate) / 16000
        i0 = int(p)
        i1 = min(i0 + 1, m - 1)
        t = f32(p - i0)
        out.append(f32(f32(t * mono[i1]) + f32(f32(1.0 - t) * mono[i0])))
    return out


def write_f32(name, values):
    with open(name, "wb") as f:
        f.write(struct.pack("<%df" % len(values), *values))


for name, channels, rate, frames in [
    ("resample-48000-2.f32", 2, 48000, 14400),
    ("resample-44100-1.f32", 1, 44100, 13230),
    ("resample-8000-1.f32", 1, 8000, 2500),
]:
    samples = [input_sample(i) for i in range(frames * channels)]
    write_f32(name, to_mono_16k(samples, channels, rate))

# The clip: clamped, scaled by 32767 in float32 and cut toward zero; NaN is 0.
clip_samples = [0.0, 1.0, -1.0, 0.5, 1.5, -0.99999, float("nan"), -2.0] + [
    input_sample(i) for i in range(56)
]


def pcm16(x):
    if x != x:
        return 0
    return int(f32(f32(max(-1.0, min(1.0, f32(x)))) * 32767.0))


with wave.open("clip.wav", "wb") as w:
    w.setnchannels(1)
    w.setsampwidth(2)
    w.setframerate(16000)
    w.writeframes(struct.pack("<%dh" % len(clip_samples), *[pcm16(x) for x in clip_samples]))
