#pragma once
// The words in which Claude is told how to answer a notebook page: the parts
// of the system prompt, the ask modes and the Claude Code skill file.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scrivlet {

// Claude's web application, whose artifact pages the tablet recognises as links.
inline constexpr std::string_view kClaudeWebHost = "claude.ai";

namespace NotebookRules {

// The base system prompt.
const std::string& discussion();
// Appended when page marks are on; begins with a line feed.
const std::string& marks();
// Appended when the run has an artifact folder; begins with a line feed.
const std::string& artifacts();
// "discuss" (the default, without a paragraph), "challenge", "explore", "review".
const std::vector<std::string>& modes();
// The paragraph of a mode, by exact name; absent for "discuss" and any other name.
std::optional<std::string> mode(std::string_view name);
// The whole skill file, without a line feed at its end.
std::string skillMarkdown();

}  // namespace NotebookRules
}  // namespace scrivlet
