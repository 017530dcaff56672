// The settings table against what describes the settings to people: --help's
// words, the README's table, the man page's ENVIRONMENT section and the
// example settings file each name every setting and no other, and say the
// table's value when unset and its range; the deployment guide's table of
// those that matter behind a proxy says the table's value where it says one.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "main/settingstable.h"

namespace {

// What one document says of each setting: its words, and the value it shows
// (the README's default column, the example file's commented value), when it
// shows one.
struct Entry {
    std::string Words;
    std::string Shown;
    bool HasShown = false;
};
using Described = std::map<std::string, Entry>;

std::string ReadSource(const std::string& path) {
    std::ifstream in(std::string(SETTINGS_SOURCE_DIR) + "/" + path, std::ios::binary);
    EXPECT_TRUE(in.is_open()) << path;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs of blanks and line breaks as one space, markup dropped: the README's
// backquotes and the man page's escaped hyphens.
std::string Plain(std::string text) {
    text = std::regex_replace(text, std::regex("`"), "");
    text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
    return std::regex_replace(text, std::regex(R"(\s+)"), " ");
}

bool IsSetting(const std::string& name) {
    return !IsKnownOtherName(name);
}

// | `NAME` | words | default |, or | `NAME` | words | in a table without the
// default column.
Described FromMarkdown(const std::string& text) {
    Described out;
    const std::regex withDefault(R"(^\| `(VELMORA_[A-Z0-9_]+)` \| (.*) \| (.*) \|$)");
    const std::regex wordsOnly(R"(^\| `(VELMORA_[A-Z0-9_]+)` \| ([^|]*) \|$)");
    for (const std::string& line : Lines(text)) {
        std::smatch m;
        if (std::regex_match(line, m, wordsOnly) && IsSetting(m[1]))
            out[m[1]] = {Plain(m[2]), "", false};
        else if (std::regex_match(line, m, withDefault) && IsSetting(m[1]))
            out[m[1]] = {Plain(m[2]), Plain(m[3]), true};
    }
    return out;
}

// .TP / .B NAME / words, within .SH ENVIRONMENT.
Described FromManPage(const std::string& text) {
    Described out;
    bool inSection = false;
    std::string* words = nullptr;
    const std::vector<std::string> lines = Lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.rfind(".SH", 0) == 0) {
            inSection = line == ".SH ENVIRONMENT";
            words = nullptr;
            continue;
        }
        if (!inSection)
            continue;
        if (line == ".TP" && i + 1 < lines.size() && lines[i + 1].rfind(".B VELMORA_", 0) == 0) {
            words = &out[lines[i + 1].substr(3)].Words;
            ++i;
        } else if (words != nullptr) {
            *words += " " + line;
        }
    }
    for (auto& [name, entry] : out) entry.Words = Plain(entry.Words);
    return out;
}

// The comment above, then #NAME=value; names one after another share it.
Described FromExampleFile(const std::string& text) {
    Described out;
    const std::regex assignment(R"(^#(VELMORA_[A-Z0-9_]+)=(.*)$)");
    std::string comment;
    bool afterAssignment = false;
    for (const std::string& line : Lines(text)) {
        std::smatch m;
        if (std::regex_match(line, m, assignment)) {
            out[m[1]] = {Plain(comment), m[2], true};
            afterAssignment = true;
        } else if (line.rfind("# ", 0) == 0) {
            if (afterAssignment)
                comment.clear();
            comment += " " + line.substr(2);
            afterAssignment = false;
        } else {
            comment.clear();
            afterAssignment = false;
        }
    }
    return out;
}

// "  NAME  words", continued on the lines below, as --help prints them.
Described FromHelp() {
    Described out;
    std::string* words = nullptr;
    for (const std::string& line : Lines(SettingsHelp())) {
        if (line.rfind("  VELMORA_", 0) == 0) {
            const std::size_t end = line.find(' ', 2);
            words = &out[line.substr(2, end - 2)].Words;
            *words = line.substr(end);
        } else if (words != nullptr) {
            *words += " " + line;
        }
    }
    for (auto& [name, entry] : out) entry.Words = Plain(entry.Words);
    return out;
}

// `phrase` in `words`, not followed by a digit (so that "1 to 10000" is not
// found in "1 to 100000").
bool Says(const std::string& words, const std::string& phrase) {
    for (std::size_t at = words.find(phrase); at != std::string::npos;
         at = words.find(phrase, at + 1)) {
        const std::size_t end = at + phrase.size();
        if (end == words.size() || !std::isdigit(static_cast<unsigned char>(words[end])))
            return true;
    }
    return false;
}

TEST(SettingsTable, TheDocumentsDescribeEverySettingAsTheTableHasIt) {
    struct Document {
        const char* name;
        bool every;  // describes every setting, each with its range; else a few
        Described described;
        // How it states the value when unset, and the range (%1 to %2).
        std::string (*unsetWords)(const std::string& value);
        std::vector<const char*> rangeForms;
    };
    const Document documents[] = {
        {"--help",
         true,
         FromHelp(),
         [](const std::string& v) { return "default " + v; },
         {"%1 to %2"}},
        {"README.md", true, FromMarkdown(ReadSource("README.md")), nullptr, {"%1 to %2"}},
        {"docs/velmora.8",
         true,
         FromManPage(ReadSource("docs/velmora.8")),
         [](const std::string& v) { return "Default: " + v + "."; },
         {"%1 to %2"}},
        {"deploy/systemd/velmora.default",
         true,
         FromExampleFile(ReadSource("deploy/systemd/velmora.default")),
         nullptr,
         {"%1-%2", "%1 to %2"}},
        // Those that matter behind a proxy, some with their default.
        {"docs/deployment.md",
         false,
         FromMarkdown(ReadSource("docs/deployment.md")),
         [](const std::string& v) { return "default " + v; },
         {}},
    };
    for (const Document& d : documents) {
        SCOPED_TRACE(d.name);
        for (const SettingRow& row : SettingsTable()) {
            SCOPED_TRACE(row.Name);
            const auto found = d.described.find(row.Name);
            if (!d.every && found == d.described.end())
                continue;
            ASSERT_NE(found, d.described.end()) << "not described";
            const Entry& e = found->second;
            const bool saysDefault = d.every || e.Words.find("default") != std::string::npos;
            if (!row.Default.empty() && saysDefault) {
                if (d.unsetWords != nullptr) {
                    EXPECT_TRUE(Says(e.Words, d.unsetWords(row.Default))) << e.Words;
                }
                if (e.HasShown) {
                    EXPECT_EQ(e.Shown, row.Default);
                }
            }
            if (row.Kind == SettingKind::Number && d.every) {
                const std::string max =
                    row.MaxSetting.empty() ? std::to_string(row.Max) : row.MaxSetting;
                bool said = false;
                for (std::string form : d.rangeForms) {
                    form.replace(form.find("%1"), 2, std::to_string(row.Min));
                    form.replace(form.find("%2"), 2, max);
                    said = said || Says(e.Words, form);
                }
                EXPECT_TRUE(said) << "no range " << row.Min << " to " << max << ": " << e.Words;
            }
        }
        for (const auto& [name, entry] : d.described) {
            bool known = false;
            for (const SettingRow& row : SettingsTable()) known = known || row.Name == name;
            EXPECT_TRUE(known) << name << " is described but is not a setting";
        }
    }
}

TEST(SettingsTable, ValuesWhenUnsetAreWithinTheirRanges) {
    for (const SettingRow& row : SettingsTable()) {
        SCOPED_TRACE(row.Name);
        EXPECT_NE(row.Default.empty(), row.Unset.empty()) << "a value or words for unset";
        if (row.Kind == SettingKind::Number && !row.Default.empty()) {
            const int value = std::stoi(row.Default);
            EXPECT_EQ(std::to_string(value), row.Default);
            EXPECT_GE(value, row.Min);
            EXPECT_LE(value, row.Max);
        }
        if (row.Kind == SettingKind::Switch) {
            EXPECT_EQ(row.Default, "0");
        }
        EXPECT_FALSE(IsKnownOtherName(row.Name)) << "both a setting and let through";
    }
}

}  // namespace
