#include "imaging/jpeg/jpeg_block_store.h"

#include "imaging/work/pixel_buffers.h"

#include <cstring>
#include <new>
#include <utility>

#include <jerror.h>

namespace imaging {

// Plain data in libjpeg's own pool, so that libjpeg frees it with the image it belongs to.
struct JpegBlockStore::Array {
    JDIMENSION blocks_per_row;
    JDIMENSION row_count;
    boolean pre_zero;
    JBLOCKARRAY rows;  // null until realized
    Array* next;
};

std::size_t block_buffer_size(std::size_t bytes)
{
    // Room to move the first block up to the next boundary.
    return bytes + BLOCK_ALIGNMENT - 1;
}

std::uint8_t* first_block(std::uint8_t* buffer)
{
    const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(buffer) % BLOCK_ALIGNMENT;
    return misalignment == 0 ? buffer : buffer + (BLOCK_ALIGNMENT - misalignment);
}

namespace {

JpegBlockStore& store_of(j_common_ptr cinfo)
{
    return *static_cast<JpegBlockStore*>(cinfo->client_data);
}

}  // namespace

JpegBlockStore::JpegBlockStore()
    : take_([this](std::size_t bytes) {
          buffers_.push_back(take_buffer(bytes));
          return buffers_.back().data();
      })
{
}

JpegBlockStore::JpegBlockStore(TakeMemory take) : take_(std::move(take)) {}

JpegBlockStore::~JpegBlockStore()
{
    for (auto& buffer : buffers_) give_back(std::move(buffer));
}

void JpegBlockStore::attach(j_compress_ptr cinfo)
{
    cinfo->client_data = this;
    libjpeg_request_ = cinfo->mem->request_virt_barray;
    libjpeg_realize_ = cinfo->mem->realize_virt_arrays;
    libjpeg_access_ = cinfo->mem->access_virt_barray;
    libjpeg_free_pool_ = cinfo->mem->free_pool;
    cinfo->mem->request_virt_barray = request;
    cinfo->mem->realize_virt_arrays = realize;
    cinfo->mem->access_virt_barray = access;
    cinfo->mem->free_pool = free_pool;
}

jvirt_barray_ptr JpegBlockStore::request(j_common_ptr cinfo, int pool_id, boolean pre_zero, JDIMENSION blocks_per_row,
                                         JDIMENSION rows, JDIMENSION max_access)
{
    JpegBlockStore& store = store_of(cinfo);
    // The encoder asks for image arrays only; any other stays libjpeg's own.
    if (pool_id != JPOOL_IMAGE) return store.libjpeg_request_(cinfo, pool_id, pre_zero, blocks_per_row, rows, max_access);
    auto* array = static_cast<Array*>((*cinfo->mem->alloc_small)(cinfo, pool_id, sizeof(Array)));
    *array = Array{blocks_per_row, rows, pre_zero, nullptr, store.arrays_};
    store.arrays_ = array;
    return reinterpret_cast<jvirt_barray_ptr>(array);
}

void JpegBlockStore::realize(j_common_ptr cinfo)
{
    JpegBlockStore& store = store_of(cinfo);
    store.libjpeg_realize_(cinfo);  // its own sample arrays, if any

    std::size_t bytes = 0;
    for (const Array* a = store.arrays_; a; a = a->next)
        if (!a->rows) bytes += static_cast<std::size_t>(a->row_count) * a->blocks_per_row * sizeof(JBLOCK);
    if (bytes == 0) return;

    // No exception may cross libjpeg's frames, and its error jump must not cross a live one.
    std::uint8_t* buffer = nullptr;
    try {
        buffer = store.take_(block_buffer_size(bytes));
    } catch (const std::bad_alloc&) {
        buffer = nullptr;  // the jump comes after the handler
    }
    if (!buffer) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);

    std::uint8_t* next = first_block(buffer);
    for (Array* a = store.arrays_; a; a = a->next) {
        if (a->rows) continue;
        a->rows = static_cast<JBLOCKARRAY>((*cinfo->mem->alloc_small)(cinfo, JPOOL_IMAGE, a->row_count * sizeof(JBLOCKROW)));
        const std::size_t row_bytes = static_cast<std::size_t>(a->blocks_per_row) * sizeof(JBLOCK);
        for (JDIMENSION r = 0; r < a->row_count; ++r, next += row_bytes)
            a->rows[r] = reinterpret_cast<JBLOCKROW>(next);
        if (a->pre_zero && a->row_count > 0) std::memset(a->rows[0], 0, row_bytes * a->row_count);
    }
}

JBLOCKARRAY JpegBlockStore::access(j_common_ptr cinfo, jvirt_barray_ptr array, JDIMENSION start_row, JDIMENSION rows,
                                   boolean writable)
{
    JpegBlockStore& store = store_of(cinfo);
    const Array* a = store.arrays_;
    while (a && reinterpret_cast<const void*>(a) != static_cast<const void*>(array)) a = a->next;
    if (!a) return store.libjpeg_access_(cinfo, array, start_row, rows, writable);
    if (!a->rows || start_row > a->row_count || rows > a->row_count - start_row) ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
    return a->rows + start_row;
}

void JpegBlockStore::free_pool(j_common_ptr cinfo, int pool_id)
{
    JpegBlockStore& store = store_of(cinfo);
    store.libjpeg_free_pool_(cinfo, pool_id);
    // The arrays lived in that pool. Their blocks stay in the buffers until the store goes.
    if (pool_id == JPOOL_IMAGE) store.arrays_ = nullptr;
}

}  // namespace imaging
