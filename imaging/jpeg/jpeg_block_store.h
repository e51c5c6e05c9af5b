// The JPEG encoder's whole-image coefficient arrays, kept in our pixel buffers instead of
// memory libjpeg allocates. Optimised Huffman tables make libjpeg hold every DCT block of the
// picture between its two passes: megabytes that its allocator takes fresh for each photo and
// hands straight back. On Windows a block that large goes to and from the system each time, so
// every page faults and is zeroed again for every photo. The arrays come through libjpeg's
// public memory-manager methods, which it calls for all of its virtual arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <cstdio>  // jpeglib.h needs size_t and FILE first
#include <jpeglib.h>

namespace imaging {

// Where the store puts the blocks in a buffer it takes, whatever the buffer's own alignment:
// libjpeg's SIMD code works on whole blocks, and its own allocator starts rows on a 32-byte
// boundary at least. A buffer of block_buffer_size(bytes) bytes holds `bytes` of blocks from
// first_block(buffer) on, which is on a BLOCK_ALIGNMENT boundary.
inline constexpr std::size_t BLOCK_ALIGNMENT = 64;
std::size_t block_buffer_size(std::size_t bytes);
std::uint8_t* first_block(std::uint8_t* buffer);

class JpegBlockStore {
public:
    // The blocks go into pixel buffers kept for the next photo (pixel_buffers.h).
    JpegBlockStore();
    // The blocks go into memory that `take` hands out: at least the bytes asked for, starting
    // anywhere, valid until the store goes; it throws std::bad_alloc when there is none. For
    // tests: an allocator's alignment is its own (in a Release build large blocks start 16 or 48
    // bytes past a 64-byte boundary, under the sanitizers on one), and the layout must hold for all.
    using TakeMemory = std::function<std::uint8_t*(std::size_t bytes)>;
    explicit JpegBlockStore(TakeMemory take);
    JpegBlockStore(const JpegBlockStore&) = delete;
    JpegBlockStore& operator=(const JpegBlockStore&) = delete;
    ~JpegBlockStore();

    // Serves `cinfo`'s block arrays from now on; call it right after jpeg_create_compress. The
    // store must outlive cinfo's last use; cinfo->client_data is taken for it.
    void attach(j_compress_ptr cinfo);

private:
    struct Array;  // one requested array, in libjpeg's image pool

    static jvirt_barray_ptr request(j_common_ptr cinfo, int pool_id, boolean pre_zero, JDIMENSION blocks_per_row,
                                    JDIMENSION rows, JDIMENSION max_access);
    static void realize(j_common_ptr cinfo);
    static JBLOCKARRAY access(j_common_ptr cinfo, jvirt_barray_ptr array, JDIMENSION start_row, JDIMENSION rows,
                              boolean writable);
    static void free_pool(j_common_ptr cinfo, int pool_id);

    decltype(jpeg_memory_mgr::request_virt_barray) libjpeg_request_ = nullptr;
    decltype(jpeg_memory_mgr::access_virt_barray) libjpeg_access_ = nullptr;
    void (*libjpeg_realize_)(j_common_ptr) = nullptr;
    void (*libjpeg_free_pool_)(j_common_ptr, int) = nullptr;
    Array* arrays_ = nullptr;                        // not yet released by libjpeg
    std::vector<std::vector<std::uint8_t>> buffers_;  // the blocks themselves, one per realize
    TakeMemory take_;                                 // of a buffer for realize
};

}  // namespace imaging
