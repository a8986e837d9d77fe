/*
 * Locates and runs command-line programs, reads what they print, and builds the texts and files
 * for pairing, the notebook skill and Claude Code's connector. It keeps no state between calls, so
 * a result travels through return values: a path from find or the candidate list can go to run,
 * and the output to firstLine, tailscale or serveEnableLink. For the connector, the header file's
 * path goes through headersHelper into connectorRegistration, which keeps the token itself out of
 * the arguments. Failures come back as empty values or a state, except that writing files can
 * throw.
 */
#include "app/MacSetup.h"

#include "host/Rules.h"
#include "platform/Bytes.h"
#include "platform/Files.h"
#include "platform/JSON.h"
#include "platform/Process.h"
#include "platform/Scheduler.h"
#include "platform/Text.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace scrivlet {

namespace {

// A child that ignores the terminate request gets this long before it is killed.
constexpr std::chrono::seconds kKillGrace{2};
// The final slash is part of the match, so a longer host name that merely begins the same way is
// not accepted.
constexpr std::string_view kTailscaleLoginPrefix = "https://login.tailscale.com/";

std::string homeOr(const std::string& home) { return home.empty() ? files::homeFolder() : home; }

// What a strict URL reader accepts: printable ASCII without the characters
// that must always be escaped, and well-formed percent escapes.
bool isValidURLText(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The bounds shut out the space (0x20), DEL (0x7f), control characters and every byte of a
        // non-ASCII character.
        if (c <= 0x20 || c >= 0x7f) return false;
        if (std::string_view("\"<>\\^`{|}").find(char(c)) != std::string_view::npos) return false;
        // The length test comes first so that the two digits are read only when they exist: in
        // "a%4" the sign is at 1, and 1 + 2 >= 3 rejects the text.
        if (c == '%' && (i + 2 >= text.size() || !bytes::isHex(text[i + 1]) || !bytes::isHex(text[i + 2]))) return false;
    }
    return true;
}

// Query values keep letters, digits, "-._~" and the "/:@" of addresses; every
// other byte is escaped, so "&", "=", "+" and "#" in a name survive any reader.
std::string encodeQueryValue(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : value) {
        unsigned char c = static_cast<unsigned char>(ch);
        // Explicit ranges keep the result independent of the locale. The percent sign is not in
        // the kept set, so a value that already holds "%20" comes out as "%2520" and decodes back
        // to what it was.
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-._~/:@").find(ch) != std::string_view::npos;
        if (keep) {
            out += ch;
        } else {
            out += '%';
            // The shift needs the unsigned byte, since a negative char would index before the
            // table. Byte 0xC3 gives 12 and 3, so "%C3".
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace

MacSetup::Tailscale MacSetup::Tailscale::running(std::string address, bool serving) {
    return Tailscale(Kind::running, std::move(address), serving);
}
MacSetup::Tailscale MacSetup::Tailscale::notInstalled() { return Tailscale(Kind::notInstalled, {}, false); }
MacSetup::Tailscale MacSetup::Tailscale::stopped() { return Tailscale(Kind::stopped, {}, false); }

// MARK: - Finding and running outside tools

bool MacSetup::isExecutableFile(const std::string& path) {
    struct stat info {};
    // A folder usually passes the execute test too, so the regular-file test is what keeps a
    // folder of the same name from being returned as a program.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> MacSetup::find(std::string_view name, const std::vector<std::string>& alsoIn,
                                          const std::map<std::string, std::string>& environment,
                                          const std::string& home) {
    std::string base = homeOr(home);
    std::vector<std::string> folders = alsoIn;
    for (std::string folder : {base + "/.local/bin", base + "/.claude/local", std::string("/opt/homebrew/bin"),
                               std::string("/usr/local/bin"), std::string("/usr/bin")})
        folders.push_back(std::move(folder));
    // PATH comes last, so a copy in one of the fixed folders wins over one found through PATH. It
    // is read from the map passed in, not from this process.
    if (auto path = environment.find("PATH"); path != environment.end())
        for (auto& folder : files::absoluteSearchFolders(path->second)) folders.push_back(std::move(folder));
    for (const auto& folder : folders) {
        std::string candidate = folder + "/" + std::string(name);
        if (isExecutableFile(candidate)) return candidate;
    }
    return std::nullopt;
}

// Launches the child and then sleeps on a condition variable while the handlers collect output and
// the exit. A child that was started yields a result even after a timeout; an absent value means
// the launch failed.
std::optional<MacSetup::RunResult> MacSetup::run(const std::string& path, const std::vector<std::string>& arguments,
                                                 double timeoutSeconds,
                                                 const std::optional<std::map<std::string, std::string>>& environment) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::string output;
        std::optional<ProcessExit> exit;
    };
    // The handlers hold this state too, so it lives as long as either they or this function can
    // still touch it.
    auto shared = std::make_shared<Shared>();

    ProcessOptions options;
    options.executable = path;
    options.arguments = arguments;
    options.environment = environment;
    options.combinedOutput = true;
    options.nullInput = true;
    Process::Handlers handlers;
    handlers.standardOutput = [shared](std::string_view chunk) {
        std::lock_guard lock(shared->mutex);
        shared->output.append(chunk);
    };
    handlers.exited = [shared](ProcessExit exit) {
        std::lock_guard lock(shared->mutex);
        shared->exit = exit;
        shared->changed.notify_all();
    };

    std::unique_ptr<Process> process;
    try {
        process = Process::launch(std::move(options), std::move(handlers));
    } catch (const ProcessError&) {
        return std::nullopt;
    }

    std::unique_lock lock(shared->mutex);
    auto deadline = std::chrono::steady_clock::now() + clampedMilliseconds(timeoutSeconds);
    // The predicate also catches a child that ended before the wait began, when the notification
    // has already passed. The steady clock keeps changes of the wall clock from moving the
    // deadline.
    if (!shared->changed.wait_until(lock, deadline, [&] { return shared->exit.has_value(); })) {
        // The mutex is released around each signal so the handlers can go on storing output and
        // the exit. With a timeout of 10 seconds, terminate comes at about 10 and kill at about
        // 12.
        lock.unlock();
        process->terminate();
        lock.lock();
        if (!shared->changed.wait_for(lock, kKillGrace, [&] { return shared->exit.has_value(); })) {
            lock.unlock();
            process->kill();
            lock.lock();
            // This wait has no limit because a child cannot ignore the kill. After it, exit is set
            // on every path, which the dereference below relies on.
            shared->changed.wait(lock, [&] { return shared->exit.has_value(); });
        }
    }
    // Repair waits for the whole text, because a chunk may end in the middle of a UTF-8 character.
    RunResult result{shared->exit->status(), text::repairUTF8(shared->output)};
    // The result is complete by now, and the mutex is free before the process object goes, so a
    // handler waiting for it can finish.
    lock.unlock();
    process.reset();
    return result;
}

std::string MacSetup::firstLine(std::string_view output) {
    while (!output.empty()) {
        size_t feed = output.find('\n');
        // Without a further line feed, find gives npos and substr takes the whole rest. "\n  2.1
        // \n" skips the empty first line and returns "2.1".
        std::string line = text::trimSpacesAndTabs(output.substr(0, feed));
        if (!line.empty()) return line;
        if (feed == std::string_view::npos) break;
        output.remove_prefix(feed + 1);
    }
    return {};
}

// MARK: - Tailscale, Serve, pairing link and skill file

const std::vector<std::string>& MacSetup::tailscaleCandidates() {
    static const std::vector<std::string> candidates = {
        "/Applications/Tailscale.app/Contents/MacOS/Tailscale",
        "/opt/homebrew/bin/tailscale",
        "/usr/local/bin/tailscale",
        "/usr/bin/tailscale",
        "/snap/bin/tailscale",
    };
    return candidates;
}

MacSetup::Tailscale MacSetup::tailscale(std::string_view statusJSON, std::string_view serveOutput, uint16_t port) {
    // The last argument turns exceptions off, so text that is not JSON arrives as a discarded
    // value and counts as no working Tailscale.
    Json status = Json::parse(statusJSON.begin(), statusJSON.end(), nullptr, false);
    if (status.is_discarded() || !status.is_object()) return Tailscale::notInstalled();
    auto backend = status.find("BackendState");
    if (backend == status.end() || !backend->is_string() || backend->get<std::string>() != "Running")
        return Tailscale::stopped();
    auto self = status.find("Self");
    if (self == status.end() || !self->is_object()) return Tailscale::stopped();
    auto dnsName = self->find("DNSName");
    if (dnsName == self->end() || !dnsName->is_string()) return Tailscale::stopped();
    std::string name = dnsName->get<std::string>();
    // Status names usually end with the root dot, which must not reach the address: "mac.ts.net."
    // becomes "mac.ts.net". A name that is empty or only dots leaves no address to offer and
    // counts as stopped.
    size_t first = name.find_first_not_of('.');
    if (first == std::string::npos) return Tailscale::stopped();
    name = name.substr(first, name.find_last_not_of('.') - first + 1);
    std::string forward = "127.0.0.1:" + std::to_string(port);
    bool serving = serveOutput.find(forward) != std::string_view::npos;
    return Tailscale::running("https://" + name, serving);
}

std::optional<std::string> MacSetup::serveEnableLink(std::string_view output) {
    size_t i = 0;
    while (i < output.size()) {
        size_t start = output.find_first_not_of(" \n\t", i);
        if (start == std::string_view::npos) break;
        size_t end = output.find_first_of(" \n\t", start);
        std::string_view word = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (word.starts_with(kTailscaleLoginPrefix)) {
            // The first word with the prefix decides: when it is malformed the search ends, even
            // if a good link follows.
            if (!isValidURLText(word)) return std::nullopt;
            return std::string(word);
        }
        if (end == std::string_view::npos) break;
        i = end;
    }
    return std::nullopt;
}

std::string MacSetup::pairingLink(std::string_view address, std::string_view code, std::string_view name) {
    return "scrivlet://pair?address=" + encodeQueryValue(address) + "&code=" + encodeQueryValue(code) +
           "&name=" + encodeQueryValue(name);
}

std::string MacSetup::skillFile(const std::string& home) {
    return homeOr(home) + "/.claude/skills/scrivlet-notebook/SKILL.md";
}

bool MacSetup::skillIsCurrent(const std::string& path) {
    std::string bytes;
    try {
        bytes = files::readAll(path);
    } catch (const files::FileError&) {
        return false;
    }
    if (!text::isValidUTF8(bytes)) return false;
    // Trimming both sides makes the line feed that installSkill appends irrelevant; an edit inside
    // the text still counts as not current.
    return text::trimWhiteSpace(bytes) == text::trimWhiteSpace(NotebookRules::skillMarkdown());
}

void MacSetup::installSkill(const std::string& path) {
    size_t slash = path.rfind('/');
    // A bare file name needs no folder, and a file directly under "/" has a parent that already
    // exists.
    if (slash != std::string::npos && slash > 0) files::mkdirs(path.substr(0, slash));
    files::writeAtomic(path, NotebookRules::skillMarkdown() + "\n", 0644);
}

// MARK: - Claude Code's connector registration

std::string MacSetup::connectorHeaderFile(const std::string& dataDir) {
    // Claude Code runs the helper from its own working folder.
    return (std::filesystem::absolute(dataDir) / "connector-header.json").lexically_normal().string();
}

void MacSetup::saveConnectorHeader(const std::string& path, std::string_view token) {
    Json header = {{"Authorization", "Bearer " + std::string(token)}};
    files::writeAtomic(path, header.dump() + "\n", 0600);
}

// A single-quoted shell string cannot contain a quote, so each one closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'. Empty text gives '', still one
// argument.
std::string MacSetup::shellQuoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string MacSetup::headersHelper(const std::string& headerFile) { return "/bin/cat " + shellQuoted(headerFile); }

std::vector<std::string> MacSetup::connectorRegistration(uint16_t port, const std::string& helper) {
    Json server = {{"type", "http"},
                   {"url", "http://127.0.0.1:" + std::to_string(port) + "/mcp"},
                   {"headersHelper", helper}};
    // The JSON is a single argument and needs no quoting here; the quotes inside the helper are
    // for the shell that runs it later.
    return {"mcp", "add-json", "--scope", "user", "scrivlet", server.dump()};
}

}  // namespace scrivlet
