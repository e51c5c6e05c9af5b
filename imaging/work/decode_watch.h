// What a conversion's decoders tell whoever runs it as they go, and where they may be stopped:
// how much of the photo is decoded so far (its rows, or a HEIC grid's tiles), and between rows
// or tiles whether the conversion is to stop, so that a closed window need not wait for a large
// photo's end.
#pragma once

#include <atomic>
#include <functional>
#include <stdexcept>

namespace imaging {

// Thrown where a conversion stops because it was asked to. It is no failure of the photo, so
// the conversion passes it on as it is; nothing has been written by then.
struct ConversionStopped : std::runtime_error {
    ConversionStopped() : std::runtime_error("the conversion was stopped") {}
};

struct DecodeWatch {
    // Told the parts of the photo decoded so far (rows, or a grid's tiles) of all its `parts`:
    // one call at a time, counting up, on the converting thread or a thread lent to it. Must be
    // quick and must not throw.
    std::function<void(int done, int parts)> parts_decoded;
    // Once this reads true, the conversion stops at its next row or tile.
    const std::atomic<bool>* stop = nullptr;

    // On the converting thread: throws ConversionStopped once the conversion is to stop.
    void check() const
    {
        if (stop && stop->load(std::memory_order_relaxed)) throw ConversionStopped();
    }
    void decoded(int done, int parts) const
    {
        if (parts_decoded) parts_decoded(done, parts);
    }
};

}  // namespace imaging
