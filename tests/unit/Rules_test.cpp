/*
 * Holds the rule texts of NotebookRules to three kinds of check. Each whole text is compared with
 * a golden file, so a changed word shows up there first. The mode lookup is probed with names that
 * must find nothing. The last test looks for line starts and joins that matter when a text is
 * appended to another one or turned into the Markdown skill.
 */
#include "host/Rules.h"

#include "support/Paths.h"

#include <gtest/gtest.h>

using namespace scrivlet;

TEST(Rules, TextsMatchTheirGoldenFiles) {
    EXPECT_GOLDEN("rules/discussion.txt", NotebookRules::discussion());
    EXPECT_GOLDEN("rules/marks.txt", NotebookRules::marks());
    EXPECT_GOLDEN("rules/artifacts.txt", NotebookRules::artifacts());
    // An unknown mode would come back empty; value_or turns that into an empty text to compare, so
    // the test reports a mismatch instead of throwing.
    EXPECT_GOLDEN("rules/mode-challenge.txt", NotebookRules::mode("challenge").value_or(""));
    EXPECT_GOLDEN("rules/mode-explore.txt", NotebookRules::mode("explore").value_or(""));
    EXPECT_GOLDEN("rules/mode-review.txt", NotebookRules::mode("review").value_or(""));
    EXPECT_GOLDEN("rules/skill.md", NotebookRules::skillMarkdown());
}

TEST(Rules, ModesByExactName) {
    EXPECT_EQ(NotebookRules::modes(), (std::vector<std::string>{"discuss", "challenge", "explore", "review"}));
    // "discuss" is listed by modes() but has no text of its own, as it is the default. The others
    // show that case and trailing spaces are not forgiven.
    for (const char* name : {"discuss", "Challenge", "REVIEW", "", "review ", "note"})
        EXPECT_FALSE(NotebookRules::mode(name).has_value()) << name;
    EXPECT_TRUE(NotebookRules::mode("review")->starts_with("The owner chose Review: check"));
}

TEST(Rules, TextShapes) {
    // The appended paragraphs start a new line; none ends with one.
    for (const std::string* text : {&NotebookRules::marks(), &NotebookRules::artifacts()}) {
        EXPECT_EQ(text->front(), '\n');
        EXPECT_NE(text->back(), '\n');
    }
    EXPECT_NE(NotebookRules::artifacts().find("hosted on the owner's claude.ai account, with a link."),
              std::string::npos);

    std::string skill = NotebookRules::skillMarkdown();
    EXPECT_TRUE(skill.starts_with("---\nname: scrivlet-notebook\n"));
    EXPECT_TRUE(skill.ends_with("put the date or anything else that matters in the page."));
    // The prompt's first line becomes an item; items and continuation lines stay as they were.
    EXPECT_NE(skill.find("\n\n- You are answering a page from the owner's handwritten iPad notebook (Scrivlet).\n"
                         "- Your final message"),
              std::string::npos);
    // The two spaces keep this continuation line inside its Markdown list item.
    EXPECT_NE(skill.find("\n  Give it a viewBox"), std::string::npos);
    EXPECT_NE(skill.find("\n- **Discuss** (the default): think it through with them.\n"
                         "- **Challenge**: push back on what is on the page."),
              std::string::npos);
    EXPECT_NE(skill.find("\n- **Explore**: go wide before narrowing."), std::string::npos);
    EXPECT_NE(skill.find("\n- **Review**: check what is on the page"), std::string::npos);
    EXPECT_NE(skill.find("## Claude Artifacts\n\n- A Claude Artifact"), std::string::npos);
}
