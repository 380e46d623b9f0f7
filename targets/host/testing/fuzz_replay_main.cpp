// Replays inputs through a fuzz target without the fuzzer: a plain main, built with the
// ordinary compiler, that feeds each file named on the command line (every file of a
// directory, in name order) to LLVMFuzzerTestOneInput. The test suite runs it on each
// committed seed, so an input that once found a fault keeps failing if the fault returns.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool replay(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if(!in) {
        fprintf(stderr, "fuzz replay: cannot read %s\n", path.c_str());
        return false;
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    fprintf(stderr, "fuzz replay: %s (%zu bytes)\n", path.c_str(), bytes.size());
    // An exact-size copy, as the fuzzer hands it over, so that an over-read is caught.
    std::vector<uint8_t> input(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(input.data(), input.size());
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if(argc < 2) {
        fprintf(stderr, "usage: %s SEED_FILE_OR_DIRECTORY...\n", argv[0]);
        return 2;
    }
    if(LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    size_t replayed = 0;
    for(int i = 1; i < argc; i++) {
        std::vector<std::filesystem::path> files;
        if(std::filesystem::is_directory(argv[i])) {
            for(const auto& entry : std::filesystem::directory_iterator(argv[i])) {
                if(entry.is_regular_file()) files.push_back(entry.path());
            }
            std::sort(files.begin(), files.end());
        } else {
            files.emplace_back(argv[i]);
        }
        for(const auto& file : files) {
            if(!replay(file)) return 1;
            replayed++;
        }
    }
    if(replayed == 0) {
        fprintf(stderr, "fuzz replay: no input found\n");
        return 1;
    }
    return 0;
}
