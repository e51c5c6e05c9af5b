// What a test process can measure about itself: memory and open file descriptors. Linux only.
#pragma once

// This process's peak resident memory so far, in kilobytes.
long peak_rss_kb();
// Its resident memory now, in kilobytes.
long current_rss_kb();
// How many file descriptors it has open.
int open_descriptor_count();
