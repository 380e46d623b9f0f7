// Replays a fuzz target's seeds as an ordinary test: every file named on the command line (or
// found in a directory named there) goes through LLVMFuzzerTestOneInput once. A finding aborts.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void collect(const std::string& path, std::vector<std::string>& files) {
    struct stat st {};
    if(stat(path.c_str(), &st) != 0) return;
    if(!S_ISDIR(st.st_mode)) {
        files.push_back(path);
        return;
    }
    DIR* dir = opendir(path.c_str());
    if(!dir) return;
    while(dirent* entry = readdir(dir)) {
        if(entry->d_name[0] != '.') collect(path + "/" + entry->d_name, files);
    }
    closedir(dir);
}

} // namespace

int main(int argc, char** argv) {
    LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> files;
    for(int i = 1; i < argc; i++) collect(argv[i], files);
    if(files.empty()) {
        fprintf(stderr, "no seeds found\n");
        return 1;
    }
    for(const std::string& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::vector<uint8_t> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        fprintf(stderr, "seed %s (%zu bytes)\n", file.c_str(), data.size());
        LLVMFuzzerTestOneInput(data.data(), data.size());
    }
    fprintf(stderr, "%zu seeds replayed\n", files.size());
    return 0;
}
