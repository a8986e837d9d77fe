#pragma once
// What a desktop session gives an application: its own program and bundle
// folder, starting at login (an XDG autostart entry), the system log, the
// machine's display name and opening a page or folder with the desktop's
// default application.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scrivlet::desktop {

// The running program's absolute path (/proc/self/exe); "" when unknown.
std::string executablePath();

// An application folder ".../<Name>.app/Contents/MacOS/<program>" whose
// Contents/Info.plist names a non-empty CFBundleIdentifier.
struct AppBundle {
    std::string path;        // the ".app" folder
    std::string identifier;  // CFBundleIdentifier
};
std::optional<AppBundle> appBundle(const std::string& executablePath);

// Registering the application to start at login.
class LoginItemService {
public:
    virtual ~LoginItemService() = default;
    // Registered and in effect.
    virtual bool isEnabled() = 0;
    // Both throw std::exception whose what() is the description for the owner.
    virtual void registerApp() = 0;
    virtual void unregisterApp() = 0;
};

// The XDG autostart entry "<config>/autostart/<name>.desktop" for one program.
// Enabled: the file exists, is not Hidden=true and its Exec names the program.
class AutostartLoginItem final : public LoginItemService {
public:
    AutostartLoginItem(std::string entryPath, std::string executable)
        : entryPath_(std::move(entryPath)), executable_(std::move(executable)) {}
    bool isEnabled() override;
    void registerApp() override;    // writes the entry atomically
    void unregisterApp() override;  // removes it; a missing entry is fine

    const std::string& entryPath() const { return entryPath_; }

private:
    std::string entryPath_;
    std::string executable_;
};

// "$XDG_CONFIG_HOME/autostart/<name>.desktop" when XDG_CONFIG_HOME is absolute,
// else "<home>/.config/autostart/<name>.desktop".
std::string autostartPath(const std::map<std::string, std::string>& environment, const std::string& home,
                          std::string_view name);
// The entry's whole text for a program.
std::string autostartEntry(const std::string& executable);
// One argument of an Exec line quoted by the Desktop Entry rules.
std::string quoteExecArgument(std::string_view argument);
// The program an Exec line starts (its first argument, unquoted); nothing when malformed.
std::optional<std::string> execProgram(std::string_view execLine);

// One line to the system log (syslog, "[scrivlet] <line>") and, when standard
// error is a terminal, to standard error.
void systemLog(std::string_view line);

// The pretty host name when systemd has one, else gethostname(); "" when neither.
std::string displayName();

// Opens a web page or a folder with /usr/bin/xdg-open, without waiting.
// False when xdg-open could not be started.
bool openExternally(const std::string& target);

}  // namespace scrivlet::desktop
