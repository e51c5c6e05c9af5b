// The benchmark's two clocks, the same on every platform: the CPU time of the whole process
// (all its threads, user and system) and wall time. std::clock cannot serve for the first: on
// Windows it counts wall time from the start of the process.
#pragma once

// Milliseconds of CPU the process has used so far.
double process_cpu_ms();

// Milliseconds on a steady wall clock, from an arbitrary start.
double wall_ms();
