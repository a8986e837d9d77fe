// Checks an application folder's seal against this copy's release key:
//   scrivlet-seal --verify <app>
// Exit status 0 when the seal holds, 1 when it does not, 2 for a wrong call.

#include "app/tools/Seal.h"
#include "app/Update.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--verify") != 0) {
        std::fprintf(stderr, "usage: scrivlet-seal --verify <app>\n");
        return 2;
    }
    if (scrivlet::UpdateRules::releaseKey.empty()) {
        std::fprintf(stderr, "scrivlet-seal: this copy has no release key\n");
        return 1;
    }
    if (!scrivlet::seal::verify(argv[2], scrivlet::UpdateRules::releaseKey)) {
        std::fprintf(stderr, "scrivlet-seal: %s: the seal does not hold\n", argv[2]);
        return 1;
    }
    return 0;
}
