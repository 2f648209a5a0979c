// What every part of the extension shares: borrowing caller buffers, building
// bytes results in place, turning library errors into the package's
// exceptions, and the per-object lock.
//
// Buffers are taken with the buffer protocol as PyBUF_SIMPLE (read) or
// PyBUF_WRITABLE (write): any C-contiguous exporter (bytes, bytearray,
// memoryview slices, array.array, numpy arrays) is read or written where it
// lies, never copied. While a view is held its exporter cannot resize it
// (a bytearray refuses with BufferError), so the memory stays valid with the
// GIL released.
//
// Results are bytes objects allocated at their largest size, written in
// place with the GIL released, and shrunk once at the end (_PyBytes_Resize),
// so a result costs one allocation and no copy.
//
// Locking: a call first takes the object's own mutex with the GIL released
// (so a thread waiting for it never holds the GIL that the holder will need
// again), then keeps it while it runs, releasing the GIL around every
// library call. Each object is therefore safe to share between threads, its
// calls running one at a time.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "vrk-tebu-frame.h"

namespace vrk::python {

namespace py = pybind11;

// A read-only view of a bytes-like object.
class input_view {
public:
    explicit input_view(py::handle obj) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) != 0)
            throw py::error_already_set();
    }
    input_view(const input_view &) = delete;
    input_view &operator=(const input_view &) = delete;
    ~input_view() { PyBuffer_Release(&view_); }
    const std::uint8_t *data() const { return static_cast<const std::uint8_t *>(view_.buf); }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }

private:
    Py_buffer view_;
};

// A writable view of a caller's buffer.
class output_view {
public:
    explicit output_view(py::handle obj) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_WRITABLE) != 0)
            throw py::error_already_set();
    }
    output_view(const output_view &) = delete;
    output_view &operator=(const output_view &) = delete;
    ~output_view() { PyBuffer_Release(&view_); }
    std::uint8_t *data() const { return static_cast<std::uint8_t *>(view_.buf); }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }

private:
    Py_buffer view_;
};

// A bytes object under construction: capacity bytes of room, of which
// size() are filled. Growing and finishing need the GIL; writing into
// data() does not.
class bytes_builder {
public:
    explicit bytes_builder(std::size_t capacity);
    bytes_builder(const bytes_builder &) = delete;
    bytes_builder &operator=(const bytes_builder &) = delete;
    ~bytes_builder() { Py_XDECREF(obj_); }

    std::uint8_t *data() const { return reinterpret_cast<std::uint8_t *>(PyBytes_AS_STRING(obj_)); }
    std::size_t capacity() const { return capacity_; }
    std::size_t size() const { return size_; }
    std::uint8_t *end() const { return data() + size_; }
    std::size_t room() const { return capacity_ - size_; }
    void advance(std::size_t n) { size_ += n; }
    // Room for at least `more` further bytes (the capacity at least doubles).
    void reserve_more(std::size_t more);
    // The result, shrunk to size(); the builder is empty afterwards.
    py::bytes finish();

private:
    PyObject *obj_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

// Every buffer the frame library allocates comes from Python's raw
// allocator, which needs no GIL and which tracemalloc sees.
const vrkf_allocator *allocator();

// Raises the package's exception for a library error (never returns);
// `limit` is the output limit in force, for VRKF_ERROR_OUTPUT_LIMIT.
[[noreturn]] void raise_error(const vrkf_error &err, std::uint64_t limit = UINT64_MAX);
// Raises the exception for a failed vrk_decompress, from its errno.
[[noreturn]] void raise_block_error(int code);

// Checks that a block size fits; raises ValueError naming it.
std::uint32_t block_size_option(long long value);
// The library's options from the package's arguments, each checked;
// ValueError names the one that does not fit. one_worker is the library's
// option of that name (one thread: one worker beside the calling thread).
vrkf_encoder_options encoder_options(long long block_size, bool checksums, long long threads, bool one_worker = false);
vrkf_decoder_options decoder_options(bool checksums, long long threads, std::uint64_t max_output,
                                     bool one_worker = false);
// max_output_size: None for no limit, else at least 0.
std::uint64_t limit_option(const py::object &max_output_size);

// The object's mutex, taken with the GIL released (see above).
class object_lock {
public:
    explicit object_lock(std::mutex &m) : lock_(m, std::defer_lock) {
        if (!lock_.try_lock()) {
            py::gil_scoped_release nogil;
            lock_.lock();
        }
    }

private:
    std::unique_lock<std::mutex> lock_;
};

void register_block(py::module_ &m);
void register_oneshot(py::module_ &m);
void register_compressor(py::module_ &m);
void register_decompressor(py::module_ &m);

}  // namespace vrk::python
