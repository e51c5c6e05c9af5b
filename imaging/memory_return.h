// Memory handed back once a batch is over. Within a batch the program keeps pixel buffers and
// HEVC decoders for the next photo, and the C allocator keeps what the conversions freed in its
// per-thread arenas; a program left open after a batch would hold all of it for nothing. It keeps
// a bounded reserve instead, so that the next batch does not start cold.
#pragma once

namespace imaging {

// Sets the allocator up so that what a conversion frees can go back (startup.cpp calls it once).
void keep_freed_memory_returnable();

// Drops the kept decoders, colour transforms and buffers but a reserve of a few tens of megabytes,
// and returns the allocator's free memory to the system once it is more than a few tens more.
// Call it when no conversion runs: the next one pays only the page faults of what went.
void give_memory_back();

// Part of that, early: for a batch's thread that has no photo left to start while `running`
// conversions still go on. What they cannot use is freed on this idle thread, beside them,
// rather than by the batch's last thread once they are done: they start no decoder, and each
// takes at most a couple of buffers more. The reserve stays too.
void give_surplus_back(int running);

}  // namespace imaging
