// vrk_tebu._core: the extension behind the vrk_tebu package. It binds the
// frame library's C API (vrk-tebu-frame.h) and the codec's (vrk-tebu.h);
// the package's Python modules add the file objects, the exceptions and
// the command line on top. Each registered part lives in a file of its own:
// block.cpp, oneshot.cpp, compressor.cpp, decompressor.cpp.
#include "common.h"
#include "vrk-tebu.h"

PYBIND11_MODULE(_core, m) {
    m.doc() = "The compiled part of vrk_tebu; use the vrk_tebu package, which re-exports what is public.";
    // The exceptions live in Python; importing them here makes a failure to
    // find them an import error rather than an error inside an error.
    pybind11::module_::import("vrk_tebu._errors");
    // Each docstring starts with its own signature, in Python's terms.
    pybind11::options options;
    options.disable_function_signatures();
    vrk::python::register_block(m);
    vrk::python::register_oneshot(m);
    vrk::python::register_compressor(m);
    vrk::python::register_decompressor(m);
    for (const char *name : {"Compressor", "Decompressor"})
        m.attr(name).attr("__module__") = "vrk_tebu";
    m.attr("LIBRARY_VERSION") = VRK_TEBU_VERSION_STRING;
    m.attr("FORMAT_VERSION") = VRKF_FORMAT_VERSION;
    m.attr("MIN_BLOCK_SIZE") = VRKF_MIN_BLOCK_SIZE;
    m.attr("MAX_BLOCK_SIZE") = VRKF_MAX_BLOCK_SIZE;
    m.attr("DEFAULT_BLOCK_SIZE") = VRKF_DEFAULT_BLOCK_SIZE;
}
