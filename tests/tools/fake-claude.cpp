// A stand-in for the claude program, driven by a scenario file.
//
// Scenario: $FAKE_CLAUDE_SCENARIO, else "fake-claude.scenario" in the working
// folder. Records go to $FAKE_CLAUDE_RECORD (else "fake-claude-runs" in the
// working folder): each run makes run-<n> (n from 1, in start order) holding
// "args" (the arguments after argv[0], each followed by NUL), "cwd", "fds"
// (open descriptors, one per line), "pid", "env" (one variable a line), "signals" (the SigBlk and SigIgn
// lines of /proc/self/status) and, once read, "stdin".
//
// One command per line; "#" starts a comment. "@run <n>" starts the commands
// of the n-th run and "@folder <name>" those of runs in a working folder of
// that name (a run section wins); commands before any section are used by runs
// without one. Texts take the escapes \n \t \\ \xHH.
//   stdin ignore      do not read standard input (it is read to its end first otherwise)
//   read-stdin        read standard input to its end here instead of first
//   out <text>        write text and a line feed to standard output, in one write
//   raw <text>        write text without a line feed
//   chunks <n> <text> write text and a line feed in pieces of n bytes, one write each
//   err <text>        write text and a line feed to standard error
//   bigline <bytes>   write one JSON object line of about that many bytes
//   rawbig <bytes>    write that many bytes of "x" and no line feed, 1 MiB a write
//   errbig <bytes>    the same to standard error, in "e"
//   repeat <n> <text> write text and a line feed n times, in writes of about 64 KiB
//   mark <name>       record an empty file of that name (after the writes before it)
//   sleep <ms>
//   wait-file <path>  wait until the file exists
//   ignore-term       ignore SIGTERM from here on
//   grandchild <ms>   leave a child holding standard output and error open for ms;
//                     its pid goes to "grandchild"
//   background <ms>   leave a child in our process group that holds none of our
//                     streams, for ms; its pid goes to "background". After
//                     ignore-term it notes a SIGTERM in "background-term" and
//                     goes on; else SIGTERM ends it
//   signal <n>        end by signal n (its default action)
//   hang              wait for ever
//   exit <code>       end with that code (the default at the end is 0)

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

std::string runDir;
std::string termNote;  // set before fork: the handler may only call open()

void noteTerm(int) {
    int fd = ::open(termNote.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            std::_Exit(3);
        }
        bytes.remove_prefix(size_t(n));
    }
}

// Whole or not at all: a test that finds a record (the args file counts
// the run) reads all of it, even while this run goes on.
void record(const std::string& name, std::string_view bytes) {
    const std::string path = runDir + "/" + name;
    const std::string part = runDir + "/." + name + ".part";
    std::ofstream(part, std::ios::binary) << bytes;
    std::rename(part.c_str(), path.c_str());
}

std::string unescape(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        if (c == 'n') out += '\n';
        else if (c == 't') out += '\t';
        else if (c == 'x' && i + 2 < text.size()) {
            out += char(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else out += c;
    }
    return out;
}

std::string openDescriptors() {
    std::string list;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return list;
    int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        if (std::atoi(entry->d_name) == own) continue;
        list += entry->d_name;
        list += '\n';
    }
    ::closedir(dir);
    return list;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

}  // namespace

int main(int argc, char** argv) {
    const char* scenarioEnv = std::getenv("FAKE_CLAUDE_SCENARIO");
    const char* recordEnv = std::getenv("FAKE_CLAUDE_RECORD");
    std::string scenarioPath = scenarioEnv && *scenarioEnv ? scenarioEnv : "fake-claude.scenario";
    std::string recordBase = recordEnv && *recordEnv ? recordEnv : "fake-claude-runs";
    ::mkdir(recordBase.c_str(), 0700);

    int run = 1;
    for (;; ++run) {
        std::string candidate = recordBase + "/run-" + std::to_string(run);
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            runDir = candidate;
            break;
        }
        if (errno != EEXIST) return 4;
    }

    std::string fds = openDescriptors();
    std::string args;
    for (int i = 1; i < argc; ++i) {
        args += argv[i];
        args += '\0';
    }
    char cwd[4096] = {0};
    if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
    record("args", args);
    record("cwd", cwd);
    record("fds", fds);
    record("pid", std::to_string(::getpid()));
    {
        std::string env;
        for (char** entry = environ; *entry; ++entry) env += std::string(*entry) + "\n";
        record("env", env);
    }
    {
        std::istringstream status(readFile("/proc/self/status"));
        std::string line, signals;
        while (std::getline(status, line))
            if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) signals += line + "\n";
        record("signals", signals);
    }

    // Commands for this run: its own section when it has one, else the common ones.
    std::string folderName = cwd;
    folderName = folderName.substr(folderName.rfind('/') + 1);
    std::vector<std::string> common, byRun, byFolder, elsewhere;
    bool runSection = false, folderSection = false;
    {
        std::istringstream lines(readFile(scenarioPath));
        std::string line;
        std::vector<std::string>* target = &common;
        while (std::getline(lines, line)) {
            if (line.rfind("@run ", 0) == 0) {
                bool mine = std::atoi(line.c_str() + 5) == run;
                runSection = runSection || mine;
                target = mine ? &byRun : &elsewhere;
                continue;
            }
            if (line.rfind("@folder ", 0) == 0) {
                bool mine = line.substr(8) == folderName;
                folderSection = folderSection || mine;
                target = mine ? &byFolder : &elsewhere;
                continue;
            }
            if (line.empty() || line[0] == '#') continue;
            target->push_back(line);
        }
    }
    const std::vector<std::string>& commands = runSection ? byRun : folderSection ? byFolder : common;

    bool readInput = true;
    for (const auto& command : commands)
        if (command == "stdin ignore" || command == "read-stdin") readInput = false;
    auto readStandardInput = [] {
        std::string input;
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(0, buffer, sizeof buffer);
            if (n > 0) input.append(buffer, size_t(n));
            else if (n < 0 && errno == EINTR) continue;
            else break;
        }
        record("stdin", input);
    };
    if (readInput) readStandardInput();

    for (const auto& command : commands) {
        size_t space = command.find(' ');
        std::string verb = command.substr(0, space);
        std::string rest = space == std::string::npos ? "" : command.substr(space + 1);
        if (verb == "stdin") {
        } else if (verb == "read-stdin") {
            readStandardInput();
        } else if (verb == "out") {
            writeAll(1, unescape(rest) + "\n");
        } else if (verb == "raw") {
            writeAll(1, unescape(rest));
        } else if (verb == "chunks") {
            size_t split = rest.find(' ');
            size_t size = std::max(1, std::atoi(rest.substr(0, split).c_str()));
            std::string text = unescape(rest.substr(split + 1)) + "\n";
            for (size_t at = 0; at < text.size(); at += size) {
                writeAll(1, std::string_view(text).substr(at, size));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        } else if (verb == "err") {
            writeAll(2, unescape(rest) + "\n");
        } else if (verb == "bigline") {
            size_t size = size_t(std::atoll(rest.c_str()));
            std::string prefix = R"({"type":"filler","data":")";
            std::string line = prefix + std::string(size > prefix.size() + 3 ? size - prefix.size() - 3 : 0, 'x') +
                               "\"}\n";
            writeAll(1, line);
        } else if (verb == "rawbig" || verb == "errbig") {
            long long left = std::atoll(rest.c_str());
            const bool toError = verb == "errbig";
            const std::string piece(1 << 20, toError ? 'e' : 'x');
            while (left > 0) {
                size_t n = size_t(std::min<long long>(left, (long long)piece.size()));
                writeAll(toError ? 2 : 1, std::string_view(piece).substr(0, n));
                left -= (long long)n;
            }
        } else if (verb == "repeat") {
            size_t split = rest.find(' ');
            long long count = std::atoll(rest.substr(0, split).c_str());
            std::string line = unescape(rest.substr(split + 1)) + "\n";
            std::string batch;
            for (long long i = 0; i < count; ++i) {
                batch += line;
                if (batch.size() >= 65536) {
                    writeAll(1, batch);
                    batch.clear();
                }
            }
            writeAll(1, batch);
        } else if (verb == "mark") {
            record(rest, "");
        } else if (verb == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(rest.c_str())));
        } else if (verb == "wait-file") {
            while (::access(rest.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else if (verb == "ignore-term") {
            std::signal(SIGTERM, SIG_IGN);
        } else if (verb == "grandchild") {
            int ms = std::atoi(rest.c_str());
            pid_t child = ::fork();
            if (child == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                std::_Exit(0);
            }
            record("grandchild", std::to_string(child));
        } else if (verb == "background") {
            int ms = std::atoi(rest.c_str());
            struct sigaction current {};
            ::sigaction(SIGTERM, nullptr, &current);
            const bool ignoresTerm = current.sa_handler == SIG_IGN;
            termNote = runDir + "/background-term";
            // A SIGTERM that comes before the child's handler waits for it.
            sigset_t term, previous;
            sigemptyset(&term);
            sigaddset(&term, SIGTERM);
            ::sigprocmask(SIG_BLOCK, &term, &previous);
            pid_t child = ::fork();
            if (child == 0) {
                int null = ::open("/dev/null", O_RDWR);
                for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
                if (null > 2) ::close(null);
                if (ignoresTerm) std::signal(SIGTERM, noteTerm);
                ::sigprocmask(SIG_SETMASK, &previous, nullptr);
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                std::_Exit(0);
            }
            ::sigprocmask(SIG_SETMASK, &previous, nullptr);
            record("background", std::to_string(child));
        } else if (verb == "signal") {
            int number = std::atoi(rest.c_str());
            std::signal(number, SIG_DFL);
            ::raise(number);
        } else if (verb == "hang") {
            for (;;) ::pause();
        } else if (verb == "exit") {
            return std::atoi(rest.c_str());
        } else {
            std::fprintf(stderr, "fake-claude: unknown command %s\n", command.c_str());
            return 5;
        }
    }
    return 0;
}
