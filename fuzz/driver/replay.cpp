// The main program of a fuzz target outside a fuzzing build: it runs every
// file named on the command line, or found in a folder named there, through
// the target once. The test suite replays each target's seed corpus this way
// with the ordinary compiler; a fuzzing build (OVELIX_FUZZ) links libFuzzer's
// main instead.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int runFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int failed = 0, ran = 0;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path p(argv[i]);
        if (std::filesystem::is_directory(p)) {
            for (const auto& e : std::filesystem::directory_iterator(p)) {
                if (!e.is_regular_file()) continue;
                failed += runFile(e.path());
                ++ran;
            }
        } else {
            failed += runFile(p);
            ++ran;
        }
    }
    std::printf("%d inputs run\n", ran);
    return failed || ran == 0 ? 1 : 0;
}
