/*
 * Connects the program to a Linux desktop session through system calls, small text files and one
 * child process. The autostart part is a round trip: registering quotes the program path, escapes
 * it as an entry value and writes the file, while the enabled check reads the file, undoes both
 * steps in reverse order and compares the result with its own path. Nothing is cached there, so
 * the file on disk decides each answer. The bundle lookup climbs from an executable path to its
 * Info.plist. Opening a target parks the child process in a shared holder, which the exit handler
 * empties.
 */
#include "platform/Desktop.h"

#include "platform/ErrorText.h"
#include "platform/Files.h"
#include "platform/Process.h"

#include <plist/plist.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <syslog.h>
#include <unistd.h>

namespace scrivlet::desktop {

namespace {

// The autostart entry, one line each; Exec is filled in.
const char* const kAutostartLines[] = {
    "[Desktop Entry]",
    "Type=Application",
    "Name=Scrivlet",
    "Comment=Ask Claude from your iPad notebook",
    "Exec=@EXEC@",
    "Terminal=false",
    "X-GNOME-Autostart-enabled=true",
};

// The result is "" both for a bare "x" and for "/x", so a climb that passes the top keeps yielding
// "" and fails the caller's name checks.
std::string parentOf(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    return std::string(path.substr(0, slash));
}

std::string lastComponent(std::string_view path) {
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The value escapes of a Desktop Entry string: \s \n \t \r \\.
std::string unescapeValue(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        // A backslash at the very end has nothing to escape and is copied as it stands.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        char next = value[++i];
        switch (next) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            // An unknown escape keeps its backslash, so the next reader of the value still sees
            // both characters.
            default: out += '\\'; out += next; break;
        }
    }
    return out;
}

// Undone by unescapeValue. Spaces stay unescaped although entryKeys strips leading ones: an Exec
// value with a space in it comes quoted, so it starts with a quote mark.
std::string escapeValue(std::string_view value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c; break;
        }
    }
    return out;
}

// The keys of the [Desktop Entry] group, unescaped.
std::map<std::string, std::string> entryKeys(std::string_view text) {
    std::map<std::string, std::string> keys;
    bool inEntry = false;
    while (!text.empty()) {
        size_t feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Another group header, such as "[Desktop Action new]", turns collecting off again, so
            // an action's own Exec is not taken for the program's.
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        size_t equals = line.find('=');
        if (!inEntry || equals == std::string_view::npos) continue;
        std::string_view key = line.substr(0, equals);
        std::string_view value = line.substr(equals + 1);
        while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        // emplace keeps the first of two equal keys. Trailing spaces remain part of the value.
        keys.emplace(std::string(key), unescapeValue(value));
    }
    return keys;
}

// Halves "%%" to "%" and leaves a field code such as "%u" as written; this undoes the doubling in
// quoteExecArgument.
std::string unquotePercent(std::string_view argument) {
    std::string out;
    for (size_t i = 0; i < argument.size(); ++i) {
        out += argument[i];
        if (argument[i] == '%' && i + 1 < argument.size() && argument[i + 1] == '%') ++i;
    }
    return out;
}

}  // namespace

std::string executablePath() {
    char buffer[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    return std::string(buffer, size_t(n));
}

// Climbs three levels by text alone before touching the disk: "/opt/X.app/Contents/MacOS/x" gives
// macOS "/opt/X.app/Contents/MacOS", contents "/opt/X.app/Contents" and bundle "/opt/X.app". An
// unreadable or unparsable Info.plist counts as no bundle, not as an error.
std::optional<AppBundle> appBundle(const std::string& executable) {
    std::string macOS = parentOf(executable);
    std::string contents = parentOf(macOS);
    std::string bundle = parentOf(contents);
    if (lastComponent(macOS) != "MacOS" || lastComponent(contents) != "Contents") return std::nullopt;
    std::string bundleName = lastComponent(bundle);
    // The length test refuses a folder called just ".app", which has no name before the suffix.
    if (bundleName.size() <= 4 || !bundleName.ends_with(".app")) return std::nullopt;

    std::optional<std::string> bytes;
    try {
        bytes = files::readAllIfPresent(contents + "/Info.plist");
    } catch (const files::FileError&) {
        return std::nullopt;
    }
    // plist_from_memory takes a 32-bit length, so a larger size must be refused before the cast
    // below.
    if (!bytes || bytes->empty() || bytes->size() > UINT32_MAX) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes->data(), uint32_t(bytes->size()), &root);
    if (!root) return std::nullopt;
    std::optional<AppBundle> result;
    if (plist_get_node_type(root) == PLIST_DICT) {
        // The item belongs to root and must not be freed by itself; the string fetched from it is
        // a separate allocation, copied into the result and then freed.
        plist_t item = plist_dict_get_item(root, "CFBundleIdentifier");
        if (item && plist_get_node_type(item) == PLIST_STRING) {
            char* value = nullptr;
            plist_get_string_val(item, &value);
            if (value && *value) result = AppBundle{bundle, value};
            std::free(value);
        }
    }
    plist_free(root);
    return result;
}

// MARK: - Starting at login

std::string autostartPath(const std::map<std::string, std::string>& environment, const std::string& home,
                          std::string_view name) {
    std::string config;
    if (auto value = environment.find("XDG_CONFIG_HOME");
        value != environment.end() && !value->second.empty() && value->second.front() == '/')
        config = value->second;
    else
        config = home + "/.config";
    return config + "/autostart/" + std::string(name) + ".desktop";
}

// Percent signs are doubled first, then the whole is quoted if needed: "/opt/My App/50%" becomes
// "/opt/My App/50%%" and, because of the space, gets quote marks around it. A dollar sign inside
// the quotes gets a backslash before it. execProgram must undo these steps in the opposite order.
std::string quoteExecArgument(std::string_view argument) {
    static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
    static constexpr std::string_view kEscapedInQuotes = "\"`$\\";
    std::string percent;
    for (char c : argument) {
        percent += c;
        if (c == '%') percent += '%';
    }
    // An empty argument falls through to the quoting, since only a pair of quote marks can stand
    // for it.
    if (!percent.empty() && percent.find_first_of(kReserved) == std::string::npos) return percent;
    std::string quoted = "\"";
    for (char c : percent) {
        if (kEscapedInQuotes.find(c) != std::string_view::npos) quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// Expects a value that entryKeys has already unescaped. Only the first argument is read; whatever
// follows the space or closing quote is ignored.
std::optional<std::string> execProgram(std::string_view execLine) {
    while (!execLine.empty() && execLine.front() == ' ') execLine.remove_prefix(1);
    if (execLine.empty()) return std::nullopt;
    if (execLine.front() != '"') {
        size_t space = execLine.find(' ');
        return unquotePercent(execLine.substr(0, space));
    }
    std::string argument;
    for (size_t i = 1; i < execLine.size(); ++i) {
        char c = execLine[i];
        if (c == '\\' && i + 1 < execLine.size()) {
            // Inside quotes a backslash yields the next character whatever it is, so an escaped
            // quote mark does not end the argument.
            argument += execLine[++i];
        } else if (c == '"') {
            return unquotePercent(argument);
        } else {
            argument += c;
        }
    }
    return std::nullopt;  // no closing quote
}

// Two layers of escaping apply to the path, and their order matters: Exec quoting inside, value
// escaping outside. A path with "$" gets one backslash from the first layer, which the second
// doubles; isEnabled peels them off through entryKeys and then execProgram.
std::string autostartEntry(const std::string& executable) {
    std::string text;
    for (std::string_view line : kAutostartLines) {
        if (line == "Exec=@EXEC@")
            text += "Exec=" + escapeValue(quoteExecArgument(executable));
        else
            text += line;
        text += '\n';
    }
    return text;
}

// An entry that cannot be read counts as not enabled, so this check does not pass file errors on
// to the caller.
bool AutostartLoginItem::isEnabled() {
    std::optional<std::string> text;
    try {
        text = files::readAllIfPresent(entryPath_);
    } catch (const files::FileError&) {
        return false;
    }
    if (!text) return false;
    auto keys = entryKeys(*text);
    if (auto hidden = keys.find("Hidden"); hidden != keys.end() && hidden->second == "true") return false;
    auto exec = keys.find("Exec");
    if (exec == keys.end()) return false;
    auto program = execProgram(exec->second);
    // An entry left by a copy of the program at another path therefore reads as not enabled, and
    // registerApp overwrites it with this path.
    return program && *program == executable_;
}

void AutostartLoginItem::registerApp() {
    // The folder has to exist first, because writeAtomic creates its temporary file beside the
    // entry.
    files::mkdirs(parentOf(entryPath_));
    files::writeAtomic(entryPath_, autostartEntry(executable_), 0644);
}

void AutostartLoginItem::unregisterApp() {
    if (::unlink(entryPath_.c_str()) != 0 && errno != ENOENT)
        throw files::FileError("could not remove " + entryPath_ + ": " + errorText(errno));
}

// MARK: - System log, display name, opening

void systemLog(std::string_view line) {
    static std::once_flag once;
    // openlog keeps the pointer to the name instead of copying it, so it has to be a string that
    // lives as long as the process, as a literal does.
    std::call_once(once, [] { ::openlog("scrivlet", LOG_PID, LOG_USER); });
    std::string text(line);
    // The line is data, never the format.
    ::syslog(LOG_INFO, "[scrivlet] %s", text.c_str());
    if (::isatty(STDERR_FILENO)) {
        std::string out = "[scrivlet] " + text + "\n";
        [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, out.data(), out.size());
    }
}

std::string displayName() {
    // systemd keeps the pretty host name in /etc/machine-info.
    try {
        if (auto info = files::readAllIfPresent("/etc/machine-info")) {
            std::string_view rest = *info;
            while (!rest.empty()) {
                size_t feed = rest.find('\n');
                std::string_view line = rest.substr(0, feed);
                rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
                if (!line.starts_with("PRETTY_HOSTNAME=")) continue;
                std::string_view value = line.substr(16);
                // Quotes are removed only as a matching pair, and the length test keeps a single
                // quote mark from counting as both ends.
                if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                    value = value.substr(1, value.size() - 2);
                std::string name;
                for (size_t i = 0; i < value.size(); ++i) {
                    // A backslash is dropped and the character after it taken literally, so an
                    // escaped quote mark inside the name survives.
                    if (value[i] == '\\' && i + 1 < value.size()) ++i;
                    name += value[i];
                }
                // An empty value does not end the search: later lines and then gethostname still
                // get their turn.
                if (!name.empty()) return name;
            }
        }
    } catch (const files::FileError&) {
    }
    // gethostname may leave out the terminating zero when it cuts a long name; the zeroed last
    // byte, withheld from the call, supplies it.
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) == 0 && buffer[0]) return buffer;
    return {};
}

bool openExternally(const std::string& target) {
    // The child is kept until it exits; its exit handler lets it go.
    struct Holder {
        // Guards the two fields below, since the exit handler may run while the launching code is
        // still storing the process.
        std::mutex mutex;
        std::unique_ptr<Process> process;
        bool exited = false;
    };
    auto holder = std::make_shared<Holder>();
    ProcessOptions options;
    options.executable = "/usr/bin/xdg-open";
    options.arguments = {target};
    options.nullInput = true;
    options.combinedOutput = true;
    Process::Handlers handlers;
    handlers.exited = [holder](ProcessExit) {
        // Declared before the lock so that it is destroyed after it: the Process goes away with
        // the mutex already released. Moving it out also breaks the ownership loop in which the
        // holder keeps the process and the handler keeps the holder.
        std::unique_ptr<Process> done;
        std::lock_guard lock(holder->mutex);
        holder->exited = true;
        done = std::move(holder->process);
    };
    try {
        auto process = Process::launch(std::move(options), std::move(handlers));
        std::lock_guard lock(holder->mutex);
        // If the child has already exited, the handler found nothing to move out. Storing the
        // process now would keep it forever, so it is left to end with this scope.
        if (!holder->exited) holder->process = std::move(process);
    } catch (const ProcessError&) {
        return false;
    }
    return true;
}

}  // namespace scrivlet::desktop
