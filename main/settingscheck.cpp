/*
 * Reads a systemd-style settings file into assignments and problems, and gathers the start-up
 * errors of a set of settings by running start-up repeatedly. ParseSettingsFile is one forward
 * pass that goes on after a bad entry, so problems come back beside the good assignments.
 * EverySettingProblem does not use the parser: NamedSetting tells it from an exception's text
 * which setting to drop before the next run, so it depends on messages that spell the name in
 * full.
 */
#include "main/settingscheck.h"

#include <algorithm>
#include <exception>

namespace {

bool IsNameStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool IsNameChar(char c) {
    return IsNameStart(c) || (c >= '0' && c <= '9');
}
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// The setting named in a start-up message: the one of `environment` whose
// name begins earliest in it (the longest where two begin at one place).
std::string NamedSetting(const std::string& message, const TEnvironment& environment) {
    std::string named;
    std::size_t at = std::string::npos;
    for (const auto& [name, value] : environment) {
        for (std::size_t p = message.find(name); p != std::string::npos;
             p = message.find(name, p + 1)) {
            // A whole name only: VELMORA_BACKEND is not found in VELMORA_BACKEND_HOST.
            const std::size_t end = p + name.size();
            if (end < message.size() && IsNameChar(message[end]))
                continue;
            if (p < at || (p == at && name.size() > named.size())) {
                at = p;
                named = name;
            }
            break;
        }
    }
    return named;
}

}  // namespace

SettingsFile ParseSettingsFile(std::string_view text) {
    SettingsFile file;
    std::size_t i = 0;
    int line = 1;
    // Every character is consumed through here, which keeps the line count right inside quotes and
    // across joined lines. It has no bounds check: callers compare i with the text's size first.
    const auto next = [&]() -> char {
        const char c = text[i++];
        if (c == '\n')
            ++line;
        return c;
    };
    while (i < text.size()) {
        while (i < text.size() && (IsBlank(text[i]) || text[i] == '\n')) next();
        if (i >= text.size())
            break;
        const int first = line;
        if (text[i] == '#' || text[i] == ';') {
            // To the line's end; a backslash joins the next line to the comment.
            while (i < text.size()) {
                const char c = next();
                if (c == '\n')
                    break;
                if (c == '\\' && i < text.size())
                    next();
            }
            continue;
        }
        std::string name;
        while (i < text.size() && text[i] != '=' && text[i] != '\n') name += next();
        while (!name.empty() && IsBlank(name.back())) name.pop_back();
        if (i >= text.size() || text[i] == '\n') {
            file.Problems.push_back({first, "not NAME=value (systemd skips the line)"});
            continue;
        }
        next();  // '='
        while (i < text.size() && IsBlank(text[i])) next();
        std::string value;
        // For example, a "b " c followed by two blanks builds eight characters; kept stops at 6,
        // after the c, so only the last two blanks are cut.
        std::size_t kept = 0;  // the value's length up to its last quoted or escaped character
        while (i < text.size() && text[i] != '\n') {
            const char c = next();
            if (c == '\'') {
                while (i < text.size() && text[i] != '\'') value += next();
                // A quote left open runs to the end of the text, line breaks included, and leaves
                // no closing quote to consume.
                if (i < text.size())
                    next();
                kept = value.size();
            } else if (c == '"') {
                while (i < text.size() && text[i] != '"') {
                    const char q = next();
                    if (q == '\\' && i < text.size()) {
                        const char e = next();
                        if (e == '\n')
                            continue;
                        // Before another character the backslash stays, so \n in double quotes
                        // remains a backslash and an n.
                        if (e != '"' && e != '\\' && e != '`' && e != '$')
                            value += '\\';
                        value += e;
                    } else {
                        value += q;
                    }
                }
                if (i < text.size())
                    next();
                kept = value.size();
            } else if (c == '\\' && i < text.size()) {
                const char e = next();
                if (e != '\n') {
                    value += e;
                    // Moving the mark here keeps an escaped blank at the value's end.
                    kept = value.size();
                }
            } else {
                value += c;
                if (!IsBlank(c))
                    kept = value.size();
            }
        }
        value.resize(kept);
        // The name is judged only after the value is consumed, so that the continuation lines of a
        // skipped assignment are skipped with it and not read as entries of their own.
        const bool validName = !name.empty() && IsNameStart(name[0]) &&
                               std::all_of(name.begin(), name.end(), IsNameChar);
        if (!validName) {
            file.Problems.push_back(
                {first, "the name is not a variable name (systemd skips the line)"});
            continue;
        }
        file.Assignments.push_back({std::move(name), std::move(value), first});
    }
    return file;
}

std::vector<SettingProblem> EverySettingProblem(
    TEnvironment environment, const std::function<void(const TEnvironment&)>& start) {
    std::vector<SettingProblem> problems;
    // The loop ends because NamedSetting returns a name out of the environment or nothing: each
    // further run has one setting fewer.
    for (;;) {
        try {
            start(environment);
            return problems;
        } catch (const std::exception& e) {
            std::string name = NamedSetting(e.what(), environment);
            problems.push_back({name, e.what()});
            if (name.empty())
                return problems;
            environment.erase(name);
        }
    }
}
