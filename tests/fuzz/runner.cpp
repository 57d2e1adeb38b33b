// Plain driver for the fuzz targets where libFuzzer is not linked (g++ builds):
// feeds the target a few built-in edge inputs, then every file named on the
// command line, and every regular file (sorted by name) of each directory
// named there.  Exit status 0 when every input ran, 1 when a named path held
// no input, 2 on usage errors; a failed invariant aborts inside the target.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

// Inputs that every target must survive, whatever its grammar: nothing,
// single control bytes, every byte value, and runs longer than each of the
// server's line and text buffers (2048, 8192 and 65536 bytes).
std::vector<std::string> builtinseeds() {
    std::vector<std::string> seeds = {"", std::string(1, '\0'), "\n", "\r\n\r\n", "%", "%%4", "+", "\\..\\"};
    std::string every;
    for (int c = 0; c < 256; ++c) every += static_cast<char>(c);
    seeds.push_back(every);
    seeds.push_back(std::string(2047, 'a') + "\r\n" + std::string(2049, 'b') + "\n");
    seeds.push_back(std::string(9000, '%'));
    seeds.push_back(std::string(70000, 'A'));
    return seeds;
}

int run(const std::string &input) {
    return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.data()), input.size());
}

bool readfile(const std::filesystem::path &path, std::string &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// The files an argument stands for: itself, or a directory's regular files.
std::vector<std::filesystem::path> inputsof(const std::filesystem::path &arg) {
    std::error_code ec;
    if (!std::filesystem::is_directory(arg, ec)) return {arg};
    std::vector<std::filesystem::path> files;
    for (const auto &entry : std::filesystem::directory_iterator(arg, ec))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s CORPUS_DIR_OR_FILE...\n", argv[0]);
        return 2;
    }
    size_t count = 0;
    for (const std::string &seed : builtinseeds()) {
        run(seed);
        ++count;
    }
    for (int i = 1; i < argc; ++i) {
        std::vector<std::filesystem::path> files = inputsof(argv[i]);
        if (files.empty()) {
            fprintf(stderr, "%s: no inputs in %s\n", argv[0], argv[i]);
            return 1;
        }
        for (const std::filesystem::path &file : files) {
            std::string input;
            if (!readfile(file, input)) {
                fprintf(stderr, "%s: cannot read %s\n", argv[0], file.c_str());
                return 1;
            }
            run(input);
            ++count;
        }
    }
    printf("%zu inputs ran\n", count);
    return 0;
}
