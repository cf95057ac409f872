// Stand-in for the direct starter until it is built.
#include <cstdio>

int main() {
    std::fprintf(stderr, "tdw-direct: the direct starter is not built yet; start tdw --direct instead\n");
    return 1;
}
