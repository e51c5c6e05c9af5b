// Start-up of the image library: call once, before the first conversion.
// Makes HEIC/HEIF readable when libheif can be loaded and carries on silently when it cannot.
#pragma once

void enable_heif();

// Frees what the image library keeps for the calling thread: call it last on a thread of one's
// own that converted photos.
void end_conversion_thread();
