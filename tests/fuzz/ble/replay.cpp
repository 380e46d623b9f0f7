// Replays inputs of the BLE fuzz target (its seeds) through the target's entry point, so that
// the ordinary test run covers them without the fuzzer.
#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> files;
    for(int i = 1; i < argc; i++) {
        if(DIR* dir = opendir(argv[i])) {
            while(dirent* entry = readdir(dir))
                if(entry->d_name[0] != '.') files.push_back(std::string(argv[i]) + "/" + entry->d_name);
            closedir(dir);
        } else {
            files.push_back(argv[i]);
        }
    }
    std::sort(files.begin(), files.end());
    if(files.empty()) {
        fprintf(stderr, "no inputs\n");
        return 2;
    }
    for(const std::string& file : files) {
        std::ifstream in(file, std::ios::binary);
        if(!in) {
            fprintf(stderr, "cannot read %s\n", file.c_str());
            return 2;
        }
        const std::vector<uint8_t> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        fprintf(stderr, "%s (%zu bytes)\n", file.c_str(), data.size());
        LLVMFuzzerTestOneInput(data.data(), data.size());
    }
    fprintf(stderr, "%zu inputs replayed\n", files.size());
    return 0;
}
