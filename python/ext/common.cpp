// The shared pieces declared in common.h: results built in place, the
// allocator handed to the frame library, and the mapping of library errors
// onto the exceptions of vrk_tebu._errors (where they are defined, so that
// they are plain Python classes that pickle by name).
#include "common.h"

#include <cerrno>
#include <limits>
#include <string>

namespace vrk::python {

// Grows and finishes Python bytes results, turns library error records into exceptions, and checks
// option values before they are narrowed to the library's types. A builder is allocated at its
// starting capacity, counts written bytes through advance(), may grow through reserve_more(), and
// gives its object away in finish(). Parameter and memory errors become built-in exceptions
// directly, while the other library errors are built by functions in vrk_tebu._errors and set by
// raise_instance. Creating, resizing and raising Python objects needs the GIL; the raw allocator
// callbacks do not.
bytes_builder::bytes_builder(std::size_t capacity) : capacity_(capacity) {
    if (capacity > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
        PyErr_NoMemory();
        throw py::error_already_set();
    }
    obj_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
    if (!obj_)
        throw py::error_already_set();
}

// The resize may move the object, so pointers taken from data() or end() before this call must be
// fetched again.
void bytes_builder::reserve_more(std::size_t more) {
    if (more <= room())
        return;
    std::size_t want = size_ + more;
    // want < size_ catches a sum that wrapped around; the second test keeps the cast to Py_ssize_t
    // from going negative.
    if (want < size_ || want > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
        PyErr_NoMemory();
        throw py::error_already_set();
    }
    // With capacity 100 and 90 filled, asking for 20 more gives want 110, raised to 200; asking
    // for 500 gives 590, which stays. Near PY_SSIZE_T_MAX the doubling is skipped and the exact
    // need is used.
    if (want < 2 * capacity_ && 2 * capacity_ <= static_cast<std::size_t>(PY_SSIZE_T_MAX))
        want = 2 * capacity_;
    if (_PyBytes_Resize(&obj_, static_cast<Py_ssize_t>(want)) != 0)
        throw py::error_already_set();  // obj_ is NULL now
    capacity_ = want;
}

py::bytes bytes_builder::finish() {
    // A full builder skips the resize. On failure _PyBytes_Resize frees the object and nulls obj_,
    // so the destructor has nothing left to release.
    if (size_ != capacity_ && _PyBytes_Resize(&obj_, static_cast<Py_ssize_t>(size_)) != 0)
        throw py::error_already_set();
    PyObject *out = obj_;
    // The one reference passes to the returned py::bytes; clearing obj_ keeps the destructor from
    // dropping it too.
    obj_ = nullptr;
    capacity_ = size_ = 0;
    return py::reinterpret_steal<py::bytes>(out);
}

namespace {

void *raw_alloc(void *, std::size_t size) { return PyMem_RawMalloc(size); }
void raw_free(void *, void *ptr) { PyMem_RawFree(ptr); }
const vrkf_allocator raw_allocator = {raw_alloc, raw_free, nullptr};

const char *kind_id(vrkf_error_kind kind) {
    switch (kind) {
    case VRKF_ERROR_NOT_A_FRAME: return "not_a_frame";
    case VRKF_ERROR_UNKNOWN_VERSION: return "unknown_version";
    case VRKF_ERROR_BAD_HEADER: return "bad_header";
    case VRKF_ERROR_TRUNCATED: return "truncated";
    case VRKF_ERROR_SIZE_OUT_OF_RANGE: return "size_out_of_range";
    case VRKF_ERROR_CODEC: return "codec";
    case VRKF_ERROR_BLOCK_CHECKSUM: return "block_checksum";
    case VRKF_ERROR_CONTENT_CHECKSUM: return "content_checksum";
    case VRKF_ERROR_CONTENT_SIZE: return "content_size";
    case VRKF_ERROR_TRAILING_GARBAGE: return "trailing_garbage";
    case VRKF_ERROR_BLOCK_SIZE_LIMIT: return "block_size_limit";
    case VRKF_ERROR_OUTPUT_LIMIT: return "output_limit";
    default: return "unknown";
    }
}

// The library numbers frames and blocks from 1 (0: none); Python from 0.
py::object index_or_none(std::uint64_t n) { return n == 0 ? py::object(py::none()) : py::object(py::int_(n - 1)); }

[[noreturn]] void raise_instance(const py::object &exc) {
    // PyErr_SetObject takes its own references, so exc may be destroyed while the stack unwinds.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

}  // namespace

const vrkf_allocator *allocator() { return &raw_allocator; }

void raise_error(const vrkf_error &err, std::uint64_t limit) {
    // These kinds leave before the import below, so they never reach kind_id.
    switch (err.kind) {
    case VRKF_ERROR_PARAMETER: throw py::value_error(err.message);
    case VRKF_ERROR_MEMORY:
        PyErr_SetString(PyExc_MemoryError, err.message);
        throw py::error_already_set();
    case VRKF_OK: throw std::logic_error("raise_error without an error");
    default: break;
    }
    const py::module_ errors = py::module_::import("vrk_tebu._errors");
    const py::str message(err.message);
    const py::object frame = index_or_none(err.frame), block = index_or_none(err.block);
    // UINT64_MAX stands for no limit, as in limit_option, and reaches Python as None.
    if (err.kind == VRKF_ERROR_OUTPUT_LIMIT)
        raise_instance(errors.attr("_limit_error")(message, limit == UINT64_MAX ? py::object(py::none()) : py::int_(limit),
                                                   err.offset, frame, block));
    raise_instance(errors.attr("_frame_error")(kind_id(err.kind), message, err.offset, frame, block,
                                               err.kind == VRKF_ERROR_CODEC ? py::object(py::int_(err.codec_errno))
                                                                            : py::object(py::none())));
}

void raise_block_error(int code) {
    raise_instance(py::module_::import("vrk_tebu._errors").attr("_block_error")(code));
}

namespace {

unsigned threads_option(long long value) {
    if (value < 0 || value > VRKF_MAX_THREADS)
        throw py::value_error("threads must be from 0 (one per core) to " + std::to_string(VRKF_MAX_THREADS) +
                              ", not " + std::to_string(value));
    return static_cast<unsigned>(value);
}

}  // namespace

std::uint32_t block_size_option(long long value) {
    // A power of two shares no bit with its predecessor: 8192 & 8191 is 0, but 8193 & 8192 is
    // 8192. The range tests come first because 0 would pass the bit test.
    if (value < VRKF_MIN_BLOCK_SIZE || value > VRKF_MAX_BLOCK_SIZE || (value & (value - 1)) != 0)
        throw py::value_error("block_size must be a power of two from 4096 to 4194304, not " + std::to_string(value));
    return static_cast<std::uint32_t>(value);
}

vrkf_encoder_options encoder_options(long long block_size, bool checksums, long long threads, bool one_worker) {
    vrkf_encoder_options o;
    // Initialising first leaves the library's defaults in every field not assigned below.
    vrkf_encoder_options_init(&o);
    o.block_size = block_size_option(block_size);
    o.block_checksums = checksums;
    o.content_checksum = checksums;
    o.threads = threads_option(threads);
    o.one_worker = one_worker;
    return o;
}

vrkf_decoder_options decoder_options(bool checksums, long long threads, std::uint64_t max_output, bool one_worker) {
    vrkf_decoder_options o;
    vrkf_decoder_options_init(&o);
    o.verify_checksums = checksums;
    o.threads = threads_option(threads);
    o.one_worker = one_worker;
    o.max_output = max_output;
    return o;
}

std::uint64_t limit_option(const py::object &max_output_size) {
    if (max_output_size.is_none())
        return UINT64_MAX;
    const long long v = max_output_size.cast<long long>();
    if (v < 0)
        throw py::value_error("max_output_size must be None or at least 0");
    // A long long is at most 2^63 - 1, so an explicit limit cannot collide with the UINT64_MAX
    // that means none.
    return static_cast<std::uint64_t>(v);
}

}  // namespace vrk::python
