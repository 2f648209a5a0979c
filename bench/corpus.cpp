// Each generator draws from a fixed-seed generator and skews its choices the
// way real data is skewed (a few words, keys and values are common, most are
// rare), so matches have the mix of lengths and distances real files give.
#include "corpus.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstring>
#include <string_view>

namespace bench {
namespace {

// A 64-bit linear congruential generator whose sequence follows from the seed alone. The
// generators below take it by value, so each advances its own copy. Adding, dropping or moving a
// single draw changes everything generated after it.
struct Rng {
    std::uint64_t state;
    // The multiplication wraps modulo 2^64, as unsigned arithmetic may. The upper half is returned
    // because the low bits of such a generator are weak: with an odd factor and an odd increment
    // the lowest bit merely alternates.
    std::uint32_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(state >> 32);
    }
    // Scales the draw to [0, n) by a multiplication instead of a remainder: a draw of 0x80000000
    // with n = 100 gives 50. For n = 0 the result is 0.
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>((std::uint64_t{next()} * n) >> 32); }
    // Index in [0, n) with small values far more likely than large ones.
    std::uint32_t skewed(std::uint32_t n) {
        // Dividing by 2^32 keeps u below 1. Cubing it pulls the index towards 0: u = 0.5 with n =
        // 200 gives 25, so half of all draws land in the first eighth of a table.
        const double u = next() / 4294967296.0;
        return static_cast<std::uint32_t>(u * u * u * n);
    }
};

// Order is weight here, since skewed() favours the front. Every word must start with a lowercase
// ASCII letter, because prose() capitalises by arithmetic.
constexpr std::string_view WORDS[] = {
    "the", "of", "and", "to", "a", "in", "that", "is", "was", "he", "for", "it", "with", "as",
    "his", "on", "be", "at", "by", "had", "not", "are", "but", "from", "or", "have", "an",
    "they", "which", "one", "you", "were", "her", "all", "she", "there", "would", "their",
    "we", "him", "been", "has", "when", "who", "will", "more", "no", "if", "out", "so", "said",
    "what", "up", "its", "about", "into", "than", "them", "can", "only", "other", "new",
    "some", "could", "time", "these", "two", "may", "then", "do", "first", "any", "my", "now",
    "such", "like", "our", "over", "man", "me", "even", "most", "made", "after", "also",
    "did", "many", "before", "must", "through", "back", "years", "where", "much", "your",
    "way", "well", "down", "should", "because", "each", "just", "those", "people", "how",
    "too", "little", "state", "good", "very", "make", "world", "still", "own", "see", "men",
    "work", "long", "get", "here", "between", "both", "life", "being", "under", "never",
    "day", "same", "another", "know", "while", "last", "might", "us", "great", "old",
    "year", "off", "come", "since", "against", "go", "came", "right", "used", "take",
    "three", "house", "river", "morning", "garden", "letter", "window", "question",
    "silence", "journey", "evening", "mountain", "harbour", "quietly", "remembered",
    "afterwards", "particular", "conversation", "understanding", "extraordinary"};

// Shared by source_code() and json_records(), which takes customer names from it, so an edit
// changes both outputs.
constexpr std::string_view IDENTIFIERS[] = {
    "i", "n", "len", "pos", "buf", "count", "size", "data", "result", "value", "index",
    "node", "next", "prev", "head", "tail", "key", "flags", "offset", "limit", "state",
    "config", "handle", "status", "error", "block", "table", "entry", "cursor", "length",
    "capacity", "parse_header", "read_block", "write_entry", "lookup_key", "free_node",
    "reset_state", "update_table", "flush_buffer", "check_limits"};

// A "{}" stands for a number that server_log() fills in; it replaces only the first one in a path.
constexpr std::string_view PATHS[] = {
    "/", "/index.html", "/api/v1/items", "/api/v1/items/{}", "/api/v1/users/{}/orders",
    "/static/app.js", "/static/style.css", "/images/logo.png", "/login", "/search?q={}",
    "/api/v2/metrics", "/health", "/favicon.ico", "/docs/getting-started"};

std::string number(std::uint32_t v) { return std::to_string(v); }

void put(std::vector<std::uint8_t> &out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Adds whole words until size is reached or passed, then trims. column is the length of the
// current line, and capital says that the next word opens a sentence.
std::vector<std::uint8_t> prose(std::size_t size, Rng rng) {
    std::vector<std::uint8_t> out;
    std::size_t column = 0;
    bool capital = true;
    while (out.size() < size) {
        std::string word(WORDS[rng.skewed(std::size(WORDS))]);
        if (capital) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        capital = false;
        // One draw decides the punctuation: 0 to 5 adds a comma, 6 to 10 ends the sentence, and
        // the other 89 values add nothing.
        const std::uint32_t p = rng.below(100);
        if (p < 6) word += ",";
        else if (p < 11) { word += "."; capital = true; }
        // The test leaves out the joining space, so a line can reach 73 characters: column 67 and
        // a word of 5 pass as 72, then the space is added.
        if (column + word.size() > 72) { put(out, "\n"); column = 0; }
        else if (column > 0) { put(out, " "); ++column; }
        put(out, word);
        column += word.size();
        // capital is set here only if this word ended a sentence, so about one sentence in eight
        // closes a paragraph. The draw is made only in that case.
        if (capital && rng.below(8) == 0) { put(out, "\n\n"); column = 0; }
    }
    out.resize(size);
    return out;
}

// The text only has to resemble C: opening and closing braces are drawn independently and need not
// balance.
std::vector<std::uint8_t> source_code(std::size_t size, Rng rng) {
    std::vector<std::uint8_t> out;
    // Captures rng by reference, so each call advances the same sequence as the direct draws
    // below.
    auto id = [&] { return std::string(IDENTIFIERS[rng.skewed(std::size(IDENTIFIERS))]); };
    while (out.size() < size) {
        put(out, "/* " + id() + ": keeps the " + id() + " within its " + id() + ". */\n");
        put(out, "static int " + id() + "_" + number(rng.below(300)) + "(struct " + id() + " *" +
                     id() + ", size_t " + id() + ")\n{\n");
        const std::uint32_t lines = 3 + rng.below(12);
        for (std::uint32_t l = 0; l < lines; l++) {
            const std::string indent(4u * (1 + rng.below(3)), ' ');
            switch (rng.below(5)) {
            case 0: put(out, indent + "if (" + id() + " >= " + id() + ")\n" + indent + "    return -EINVAL;\n"); break;
            case 1: put(out, indent + "for (" + id() + " = 0; " + id() + " < " + id() + "; " + id() + "++) {\n"); break;
            case 2: put(out, indent + id() + "->" + id() + " = " + id() + "(" + id() + ", " + number(rng.below(64)) + ");\n"); break;
            case 3: put(out, indent + "}\n"); break;
            default: put(out, indent + id() + " += " + id() + "[" + id() + "];\n"); break;
            }
        }
        put(out, "    return 0;\n}\n\n");
    }
    out.resize(size);
    return out;
}

std::vector<std::uint8_t> server_log(std::size_t size, Rng rng) {
    // Drawn uniformly, so the repeats are the weights: 200 fills four of eight slots and makes up
    // half the lines.
    static constexpr std::uint32_t STATUS[] = {200, 200, 200, 200, 304, 301, 404, 500};
    static constexpr std::string_view AGENTS[] = {
        "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0",
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",
        "curl/7.88.1", "Go-http-client/1.1"};
    std::vector<std::uint8_t> out;
    std::uint32_t seconds = 0;
    char line[512];
    while (out.size() < size) {
        // Steps of 0 to 2 seconds let neighbouring lines share a timestamp. The hour runs from 9
        // to 20 and then wraps, while the date stays fixed: 3725 seconds prints as 10:02:05.
        seconds += rng.below(3);
        std::string path(PATHS[rng.skewed(std::size(PATHS))]);
        if (const auto brace = path.find("{}"); brace != std::string::npos)
            path.replace(brace, 2, number(rng.skewed(5000)));
        // n excludes the terminator and serves as the end of the range copied below, so a line
        // must stay shorter than the buffer; check that when adding longer paths or agents. The
        // temporary strings live until the call returns.
        const int n = std::snprintf(
            line, sizeof line,
            "10.%u.%u.%u - - [18/Dec/2026:%02u:%02u:%02u +0000] \"%s %s HTTP/1.1\" %u %u \"-\" \"%s\" rt=%u.%03u\n",
            rng.skewed(4), rng.skewed(16), rng.skewed(256), 9 + seconds / 3600 % 12, seconds / 60 % 60,
            seconds % 60, rng.below(6) ? "GET" : "POST", path.c_str(), STATUS[rng.below(8)],
            200 + rng.skewed(60000), std::string(AGENTS[rng.skewed(4)]).c_str(), rng.skewed(3),
            rng.below(1000));
        out.insert(out.end(), line, line + n);
    }
    out.resize(size);
    return out;
}

std::vector<std::uint8_t> json_records(std::size_t size, Rng rng) {
    static constexpr std::string_view CITIES[] = {"Berlin", "Lisbon", "Osaka", "Toronto", "Nairobi",
                                                  "Santiago", "Reykjavik", "Hanoi"};
    static constexpr std::string_view TAGS[] = {"new", "priority", "archived", "gift", "bulk", "return"};
    std::vector<std::uint8_t> out = {'[', '\n'};
    char line[512];
    // The output size ends the loop, not the id, which rises by 1 to 4 per record. The array is
    // never closed, as the text is cut at size.
    for (std::uint32_t id = 100000; out.size() < size; id += 1 + rng.below(4)) {
        const int n = std::snprintf(
            line, sizeof line,
            "  {\"id\": %u, \"customer\": {\"name\": \"%s %c.\", \"city\": \"%s\"}, \"items\": %u, "
            "\"total\": %u.%02u, \"paid\": %s, \"tags\": [\"%s\", \"%s\"]},\n",
            id, std::string(IDENTIFIERS[rng.skewed(std::size(IDENTIFIERS))]).c_str(), 'A' + rng.below(26),
            std::string(CITIES[rng.skewed(std::size(CITIES))]).c_str(), 1 + rng.skewed(20),
            rng.skewed(2000), rng.below(100), rng.below(4) ? "true" : "false",
            std::string(TAGS[rng.skewed(std::size(TAGS))]).c_str(),
            std::string(TAGS[rng.skewed(std::size(TAGS))]).c_str());
        out.insert(out.end(), line, line + n);
    }
    out.resize(size);
    return out;
}

// 32-byte little-endian records: a rising id, a timestamp, a small type
// code, a sensor name and two slowly drifting measurements.
std::vector<std::uint8_t> binary_records(std::size_t size, Rng rng) {
    std::vector<std::uint8_t> out;
    std::uint32_t id = 1;
    std::uint64_t stamp = 1797580800000ull;
    double temperature = 21.5, pressure = 1013.25;
    while (out.size() < size) {
        // Zeroed because no field covers bytes 21, 30 and 31.
        std::uint8_t record[32] = {};
        stamp += 250 + rng.below(10);
        // The cast to int must come before the subtraction, which would otherwise wrap for draws
        // below 10. A step lies between -0.10 and 0.10.
        temperature += (static_cast<int>(rng.below(21)) - 10) / 100.0;
        pressure += (static_cast<int>(rng.below(11)) - 5) / 10.0;
        const std::uint16_t type = static_cast<std::uint16_t>(rng.skewed(6));
        const float t = static_cast<float>(temperature);
        // The fields are packed without padding, some at unaligned offsets such as 22, hence
        // memcpy rather than a struct.
        std::memcpy(record, &id, 4);
        std::memcpy(record + 4, &stamp, 8);
        std::memcpy(record + 12, &type, 2);
        std::memcpy(record + 14, "sensor", 6);
        record[20] = static_cast<std::uint8_t>('0' + rng.skewed(10));
        std::memcpy(record + 22, &t, 4);
        const float p = static_cast<float>(pressure);
        std::memcpy(record + 26, &p, 4);
        out.insert(out.end(), record, record + sizeof record);
        ++id;
    }
    // Cuts the last record when size is no multiple of 32: for 100, four records are built and the
    // last keeps 4 bytes.
    out.resize(size);
    return out;
}

std::vector<std::uint8_t> high_entropy(std::size_t size, Rng rng) {
    std::vector<std::uint8_t> out(size);
    // One draw per byte, taken from its top bits, leaves practically nothing to match.
    for (auto &b : out) b = static_cast<std::uint8_t>(rng.next() >> 24);
    return out;
}

}  // namespace

// Every file is exactly size bytes and has its own seed, so changing one generator leaves the
// others' output alone. Prose must stay first: the command-line helper takes its text from
// front().
std::vector<File> generated_corpus(const std::size_t size) {
    return {
        {"prose.txt", prose(size, Rng{1})},
        {"source.c", source_code(size, Rng{2})},
        {"access.log", server_log(size, Rng{3})},
        {"orders.json", json_records(size, Rng{4})},
        {"sensors.bin", binary_records(size, Rng{5})},
        {"entropy.bin", high_entropy(size, Rng{6})},
    };
}

// Directories are walked recursively, other paths taken as they are. skip_markdown therefore
// affects only files found in a directory, not one named directly. An unreadable or oversized file
// ends the process with status 2.
std::vector<File> read_paths(const std::vector<std::string> &paths, bool skip_markdown) {
    namespace fs = std::filesystem;
    std::vector<fs::path> found;
    for (const std::string &p : paths) {
        std::error_code ec;
        if (fs::is_directory(p, ec)) {
            // With ec, a directory that cannot be opened gives an empty walk instead of an
            // exception.
            for (const auto &e : fs::recursive_directory_iterator(p, ec))
                if (e.is_regular_file() && !(skip_markdown && e.path().extension() == ".md")) found.push_back(e.path());
        } else {
            found.emplace_back(p);
        }
    }
    // Directory order is unspecified, so sorting makes the result repeatable. Duplicates stay: a
    // path given twice is read twice.
    std::sort(found.begin(), found.end());
    std::vector<File> files;
    for (const fs::path &f : found) {
        std::ifstream in(f, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", f.string().c_str());
            std::exit(2);
        }
        // The extra parentheses keep this from being parsed as a function declaration.
        std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Empty files are dropped, so the result may hold fewer files than were found, or none.
        if (data.empty()) continue;
        if (data.size() > 0xF0000000u) {
            std::fprintf(stderr, "%s is too large for one 32-bit block\n", f.string().c_str());
            std::exit(2);
        }
        // Only the last path component is kept, so files from different directories can share a
        // name.
        files.push_back({f.filename().string(), std::move(data)});
    }
    return files;
}

}  // namespace bench
