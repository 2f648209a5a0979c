// A C++ program that links the frame library's archive and has inline
// standard-library code of its own that the library also uses
// (std::unique_lock<std::mutex>): the archive's copy must not be discarded
// in favour of the program's while its local symbols still point into it.
// That it links at all is most of the test; the round trip shows the
// library's code is whole.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <vrk-tebu-frame.h>

int main() {
    std::mutex m;
    std::unique_lock<std::mutex> lock(m);
    std::vector<unsigned char> content(200000);
    for (std::size_t i = 0; i < content.size(); i++) content[i] = static_cast<unsigned char>(i % 251 ^ i / 977);
    std::vector<unsigned char> frame(vrkf_compress_bound(content.size(), 0)), back(content.size());
    vrkf_encoder_options eo;
    vrkf_encoder_options_init(&eo);
    eo.threads = 2;
    std::size_t frame_size = 0, back_size = 0;
    if (vrkf_compress(content.data(), content.size(), frame.data(), frame.size(), &frame_size, &eo, nullptr,
                      nullptr) != VRKF_OK ||
        vrkf_decompress(frame.data(), frame_size, back.data(), back.size(), &back_size, nullptr, nullptr,
                        nullptr) != VRKF_OK ||
        back_size != content.size() || std::memcmp(back.data(), content.data(), back_size) != 0) {
        std::fprintf(stderr, "round trip through libvrk-tebu-frame.a failed\n");
        return 1;
    }
    lock.unlock();
    return 0;
}
