// The maker's tool for a release:
//   scrivlet-release new-key <folder>        writes private.key (0600) and public.key, prints the public key
//   scrivlet-release public-key <key file>   prints the public key of a private key
//   scrivlet-release seal <app> <key file>   writes <app>/Contents/Seal
//   scrivlet-release manifest <archive> <version> <build> <url> <key file> [<minimum system>]
//                                            prints the signed update manifest
// A key file holds the base64 text of the 32-byte private key.

#include "app/tools/Seal.h"
#include "app/Update.h"
#include "platform/Files.h"
#include "platform/Text.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace scrivlet;

namespace {

// A wrong call ends with status 2, apart from fail's 1 for a right call that could not be carried
// out. Both hand back the status, so main can return them directly.
int usage() {
    std::fprintf(stderr,
                 "usage: scrivlet-release new-key <folder>\n"
                 "       scrivlet-release public-key <key file>\n"
                 "       scrivlet-release seal <app> <key file>\n"
                 "       scrivlet-release manifest <archive> <version> <build> <url> <key file> [<minimum system>]\n");
    return 2;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "scrivlet-release: %s\n", message.c_str());
    return 1;
}

// Gives the file's text as it stands, a final newline included, and does not check that it is a
// key. A read error becomes nothing, so that callers can name the key file in their own message.
std::optional<std::string> readKey(const std::string& path) {
    try {
        return files::readAll(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    const std::string& command = args[0];
    try {
        // The number of words is part of each test: "seal" with one argument makes args.size() 2,
        // matches no branch and ends at usage.
        if (command == "new-key" && args.size() == 2) {
            auto pair = UpdateRules::newKey();
            files::mkdirs(args[1]);
            // The private key goes first: if writing the public one fails, public-key can still
            // derive it from this file.
            files::writeAtomic(files::join(args[1], "private.key"), pair.privateKey + "\n", 0600);
            files::writeAtomic(files::join(args[1], "public.key"), pair.publicKey + "\n", 0644);
            std::printf("%s\n", pair.publicKey.c_str());
            return 0;
        }
        if (command == "public-key" && args.size() == 2) {
            auto key = readKey(args[1]);
            // An unreadable file and a text that yields no key both end as nothing here, and so in
            // the same message.
            auto publicKey = key ? UpdateRules::publicKeyFor(*key) : std::nullopt;
            if (!publicKey) return fail("no private key in " + args[1]);
            std::printf("%s\n", publicKey->c_str());
            return 0;
        }
        if (command == "seal" && args.size() == 3) {
            auto key = readKey(args[2]);
            if (!key) return fail("no private key in " + args[2]);
            // new-key ends its files with a newline, while seal::write takes the bare base64 text,
            // so the white space comes off first.
            if (auto error = seal::write(args[1], text::trimWhiteSpace(*key))) return fail(*error);
            return 0;
        }
        if (command == "manifest" && (args.size() == 6 || args.size() == 7)) {
            // Read without readKey's guard: a missing archive throws, and the catch below reports
            // it in the exception's own words.
            auto archive = files::readAll(args[1]);
            auto build = text::parseInt64(args[3]);
            auto url = splitURL(args[4]);
            auto key = readKey(args[5]);
            if (!build) return fail("the build must be a decimal number");
            if (!url) return fail("not a URL: " + args[4]);
            if (!key) return fail("no private key in " + args[5]);
            auto document = UpdateRules::manifestFor(archive, args[2], *build, *url, *key,
                                                     args.size() == 7 ? args[6] : std::string(UpdateRules::defaultMinimumSystem));
            if (!document) return fail("the manifest could not be written (is the key right?)");
            // Written by length with nothing added, so that the output is the document byte for
            // byte. Errors go to stderr, which leaves stdout fit to be redirected into a file.
            std::fwrite(document->data(), 1, document->size(), stdout);
            return 0;
        }
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    return usage();
}
