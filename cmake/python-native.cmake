# libvrk-tebu-python-native.a: the frame library's and the codec's objects in
# one plain static archive, which python/setup.py links into the extension.
# Defined by python/native/CMakeLists.txt, the project pip's build
# configures, and by a native top-level build (there on request only),
# so that tests/run.sh builds the package on the release tree's objects.
#
# Why not libvrk-tebu-frame.a: that archive is one relocatable object whose
# hidden symbols were made local after the join (ld -r, objcopy
# --localize-hidden), and the join keeps the C++ inline functions in COMDAT
# groups. A C++ program that instantiates one of them too (the extension
# uses std::unique_lock<std::mutex>, as the library does) has the linker
# keep its own copy of the group and discard the archive's, whose local
# references then point into a discarded section: the link fails. Linking
# the objects themselves is what the extension needs anyway: it is one
# shared object with hidden visibility, exporting only PyInit__core
# (setup.py adds --exclude-libs for good measure).
add_library(vrk-tebu-python-native STATIC
  $<TARGET_OBJECTS:vrk-tebu-frame-objects> $<TARGET_OBJECTS:vrk-tebu-codec>)
set_target_properties(vrk-tebu-python-native PROPERTIES
  ARCHIVE_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}" LINKER_LANGUAGE CXX)
