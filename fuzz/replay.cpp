// Runs a fuzz target over files without libFuzzer: every regular file of
// each folder named on the command line (in name order), or each file named
// directly, is passed to LLVMFuzzerTestOneInput once.  A broken guarantee
// traps inside the target, a sanitizer report ends the run, and an
// argument that names nothing readable, or a folder without files, fails
// the run, so that a corpus that went missing is not a silent pass.  Each
// input's path goes to standard error before it runs: the last one shown is
// the one that failed.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool read_whole(const std::string& path, std::vector<uint8_t>& out)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s CORPUS_DIR_OR_FILE...\n", argv[0]);
        return 2;
    }
    size_t total = 0;
    for (int a = 1; a < argc; a++) {
        namespace fs = std::filesystem;
        std::error_code ec;
        std::vector<std::string> files;
        if (fs::is_directory(argv[a], ec)) {
            for (const auto& e : fs::directory_iterator(argv[a], ec))
                if (e.is_regular_file()) files.push_back(e.path().string());
            std::sort(files.begin(), files.end());
            if (files.empty()) {
                fprintf(stderr, "%s: no inputs in %s\n", argv[0], argv[a]);
                return 1;
            }
        } else {
            files.push_back(argv[a]);
        }
        for (const std::string& path : files) {
            std::vector<uint8_t> data;
            if (!read_whole(path, data)) {
                fprintf(stderr, "%s: cannot read %s\n", argv[0], path.c_str());
                return 1;
            }
            fprintf(stderr, "%s\n", path.c_str());
            // An empty file still gets a valid pointer, as libFuzzer gives.
            uint8_t none = 0;
            LLVMFuzzerTestOneInput(data.empty() ? &none : data.data(), data.size());
        }
        printf("%zu inputs of %s replayed\n", files.size(), argv[a]);
        total += files.size();
    }
    printf("%zu inputs in all\n", total);
    return 0;
}
