// Packs one file into the resource-pack form: qvres_pack <input> <output> <seed>.
#include "QvCore/QvResources.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: qvres_pack <input> <output> <seed>\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::vector<unsigned char> payload((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Base 0 lets the prefix choose: "0x10" is 16, "010" is 8 and "10" is 10. Text that is no
    // number gives 0.
    const auto seed = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0));
    const std::vector<unsigned char> pack = QvResources::makePack(payload.data(), int(payload.size()), seed);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(pack.data()), std::streamsize(pack.size()));
    // A failed open leaves the stream in its failed state through the write, so this covers both.
    return out ? 0 : 1;
}
