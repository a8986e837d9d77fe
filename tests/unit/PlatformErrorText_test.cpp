#include "platform/ErrorText.h"
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <string>

using namespace scrivlet;

namespace {

// Switches the process's locale for one test and back.
class LocaleScope {
public:
    explicit LocaleScope(const char* name) : before_(std::setlocale(LC_ALL, nullptr)) {
        ok_ = std::setlocale(LC_ALL, name) != nullptr;
    }
    ~LocaleScope() { std::setlocale(LC_ALL, before_.c_str()); }
    bool ok() const { return ok_; }

private:
    std::string before_;
    bool ok_ = false;
};

}  // namespace

TEST(PlatformErrorText, SentencesOfEveryLocaleComeAsUTF8) {
    struct Case {
        const char* locale;
        int error;
        std::string sentence;
    } cases[] = {
        {"C", ENOENT, "No such file or directory"},
        {"C.UTF-8", ENOEXEC, "Exec format error"},
        {"de_DE.UTF-8", ENOENT, "Datei oder Verzeichnis nicht gefunden"},
        {"tr_TR.UTF-8", ENOENT, "B\u00f6yle bir dosya ya da dizin yok"},
        // EUC-JP bytes from strerror, converted.
        {"ja_JP.eucjp", ENOEXEC, "\u5b9f\u884c\u5f62\u5f0f\u30a8\u30e9\u30fc"},
    };
    for (const Case& c : cases) {
        LocaleScope scope(c.locale);
        if (!scope.ok()) {
            std::printf("skipping %s: the locale is not installed (./scripts/setup makes it)\n", c.locale);
            continue;
        }
        const std::string sentence = errorText(c.error);
        EXPECT_EQ(sentence, c.sentence) << c.locale;
        EXPECT_TRUE(text::isValidUTF8(sentence)) << c.locale;
        // A system error made with the category says the same in what().
        std::system_error error(c.error, utf8SystemCategory(), "could not listen");
        EXPECT_EQ(std::string(error.what()), "could not listen: " + c.sentence) << c.locale;
        EXPECT_EQ(error.code(), std::error_code(c.error, std::system_category()).default_error_condition());
        EXPECT_EQ(std::system_error(withUTF8Message(std::error_code(c.error, std::system_category())), "x").what(),
                  "x: " + c.sentence);
    }
}

TEST(PlatformErrorText, LocaleBytesThatCannotBeConvertedAreRepaired) {
    {
        LocaleScope scope("ja_JP.eucjp");
        if (!scope.ok()) GTEST_SKIP() << "the locale ja_JP.eucjp is not installed (./scripts/setup makes it)";
        // "Japanese" in EUC-JP, then a lead byte with no second byte.
        EXPECT_EQ(localeTextAsUTF8("\xC6\xFC\xCB\xDC" "x\xA4"), "\u65e5\u672c" "x\uFFFD");
        EXPECT_EQ(localeTextAsUTF8("plain"), "plain");
    }
    LocaleScope scope("C");
    EXPECT_EQ(localeTextAsUTF8("caf\xE9"), "caf\uFFFD");
    EXPECT_EQ(localeTextAsUTF8("caf\xC3\xA9"), "caf\u00e9");
    EXPECT_EQ(errorText(EACCES), std::strerror(EACCES));
}
