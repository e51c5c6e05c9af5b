// Memory handed back once a batch is over. Within a batch the program keeps pixel buffers and
// HEVC decoders for the next photo, and the C allocator keeps what the conversions freed in its
// per-thread arenas; a program left open after a batch would hold all of it for nothing.
#pragma once

namespace imaging {

// Sets the allocator up so that what a conversion frees can go back (startup.cpp calls it once).
void keep_freed_memory_returnable();

// Drops the kept buffers and decoders and returns the allocator's free memory to the system.
// Call it when no conversion runs: the next one only pays its page faults again.
void give_memory_back();

}  // namespace imaging
