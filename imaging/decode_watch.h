// What a conversion's decoders tell whoever runs it as they go, and where they may be stopped:
// the share of the photo's rows decoded so far, and between rows (or a HEIC's tiles) whether
// the conversion is to stop, so that a closed window need not wait for a large photo's end.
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
    // Told the source rows decoded so far of the photo's `rows`: one call at a time, counting
    // up, on the converting thread or a thread lent to it. Must be quick and must not throw.
    std::function<void(int done, int rows)> rows_decoded;
    // Once this reads true, the conversion stops at its next row or tile.
    const std::atomic<bool>* stop = nullptr;

    // On the converting thread: throws ConversionStopped once the conversion is to stop.
    void check() const
    {
        if (stop && stop->load(std::memory_order_relaxed)) throw ConversionStopped();
    }
    void decoded(int done, int rows) const
    {
        if (rows_decoded) rows_decoded(done, rows);
    }
};

}  // namespace imaging
