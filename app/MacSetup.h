#pragma once
// The desktop application's outside tools: finding and running programs
// (Claude Code, Tailscale), reading Tailscale's state, the Serve enable link,
// the pairing link and the Claude Code skill file. Stateless; every member is
// static. Only the application's host controller uses it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scrivlet {

struct MacSetup {
    MacSetup() = delete;

    // One finished run: the exit status (the signal number for a child ended
    // by a signal) and standard output and standard error as one text,
    // repaired to UTF-8.
    struct RunResult {
        int32_t status = 0;
        std::string output;
        bool operator==(const RunResult&) const = default;
    };

    // Tailscale's state: running with this Mac's Serve address, not installed
    // (no working program answered), or stopped.
    class Tailscale {
    public:
        enum class Kind { running, notInstalled, stopped };

        static Tailscale running(std::string address, bool serving);
        static Tailscale notInstalled();
        static Tailscale stopped();

        Kind kind() const { return kind_; }
        bool isRunning() const { return kind_ == Kind::running; }
        // Meaningful only while running.
        const std::string& address() const { return address_; }
        bool serving() const { return serving_; }

        bool operator==(const Tailscale&) const = default;

    private:
        Tailscale(Kind kind, std::string address, bool serving)
            : kind_(kind), address_(std::move(address)), serving_(serving) {}
        Kind kind_;
        std::string address_;
        bool serving_ = false;
    };

    // MARK: Finding and running outside tools

    // The first executable file named name in: alsoIn, then
    // "<home>/.local/bin", "<home>/.claude/local", "/opt/homebrew/bin",
    // "/usr/local/bin", "/usr/bin", then the absolute entries of the
    // environment's PATH (relative and empty entries are skipped).
    // home empty: the user's home folder.
    static std::optional<std::string> find(std::string_view name, const std::vector<std::string>& alsoIn,
                                           const std::map<std::string, std::string>& environment,
                                           const std::string& home = {});

    // Runs path with arguments (no shell), standard input from /dev/null, one
    // pipe for output and errors, and blocks until the child has ended. After
    // timeoutSeconds the child gets one SIGTERM and, when it still runs after
    // a short grace time, SIGKILL, so a run always returns. environment
    // replaces the child's environment when given. Absent when the program
    // could not be started.
    static std::optional<RunResult> run(const std::string& path, const std::vector<std::string>& arguments,
                                        double timeoutSeconds,
                                        const std::optional<std::map<std::string, std::string>>& environment = {});

    // A regular file (links followed) that we may execute.
    static bool isExecutableFile(const std::string& path);

    // The first line of output that is not empty once spaces and tabs are
    // trimmed, trimmed; "" when there is none.
    static std::string firstLine(std::string_view output);

    // MARK: Tailscale, Serve, pairing link and skill file

    // Where the Tailscale program may be, in the order tried.
    static const std::vector<std::string>& tailscaleCandidates();
    // Classifies `tailscale status --json` and `tailscale serve status --json`.
    static Tailscale tailscale(std::string_view statusJSON, std::string_view serveOutput, uint16_t port);
    // The first word of output on Tailscale's login site, when it is a valid URL.
    static std::optional<std::string> serveEnableLink(std::string_view output);
    // scrivlet://pair?address=…&code=…&name=…, the values percent-encoded.
    static std::string pairingLink(std::string_view address, std::string_view code, std::string_view name);

    // "<home>/.claude/skills/scrivlet-notebook/SKILL.md"; home empty: the user's home folder.
    static std::string skillFile(const std::string& home = {});
    // The file, trimmed, equals the skill text, trimmed; false when unreadable.
    static bool skillIsCurrent(const std::string& path);
    // Creates the missing folders and writes the skill text and a line feed
    // atomically. Throws files::FileError with the file system's description.
    static void installSkill(const std::string& path);

    // MARK: Claude Code's connector registration

    // "<dataDir>/connector-header.json", made absolute: the connector's
    // Authorization header, which Claude Code reads through its headers helper
    // so that the token never stands in an argument list or a settings file.
    static std::string connectorHeaderFile(const std::string& dataDir);
    // Writes {"Authorization":"Bearer <token>"} atomically, readable by the
    // owner only (0600). Throws files::FileError with the file system's description.
    static void saveConnectorHeader(const std::string& path, std::string_view token);
    // text in single quotes for a POSIX shell; a quote inside becomes '\''.
    static std::string shellQuoted(std::string_view text);
    // The helper command Claude Code runs through its shell: "/bin/cat '<file>'".
    // It names no path of the application, so it outlives updates and moves.
    static std::string headersHelper(const std::string& headerFile);
    // The arguments after the program: mcp add-json --scope user scrivlet
    // {"type":"http","url":"http://127.0.0.1:<port>/mcp","headersHelper":<helper>}.
    static std::vector<std::string> connectorRegistration(uint16_t port, const std::string& helper);
};

}  // namespace scrivlet
