#pragma once
// What --check takes: a settings file read as the service manager reads it,
// and every problem of a set of settings rather than the first.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "main/settingstable.h"

// One assignment of a settings file, with the line it begins on (from 1).
struct SettingAssignment {
    std::string Name;
    std::string Value;
    int Line = 0;
};

// A settings file read as systemd reads an EnvironmentFile: NAME=value lines;
// blank lines and lines beginning with # or ; are comments; blanks around the
// name and before the value are dropped, and after an unquoted value; a value
// may be quoted, '...' as it stands, "..." with \" \\ \` \$ escaped; a
// backslash at a line's end joins the next line (in a comment too). A later
// assignment of a name overrides an earlier one. Lines that systemd would
// skip (no "=", a name that is not a variable name) are in Problems.
struct SettingsFile {
    struct Problem {
        int Line = 0;
        std::string Message;
    };
    std::vector<SettingAssignment> Assignments;
    std::vector<Problem> Problems;
};
SettingsFile ParseSettingsFile(std::string_view text);

// Every problem that stops start-up, one message each, rather than the first:
// `start` reads and checks the settings it is given as start-up does
// (throwing rtl::Exception for the first problem). Each problem's setting is
// left out and `start` runs again, until it passes or a problem names no
// setting of `environment`.
struct SettingProblem {
    std::string Name;  // the setting the message names; empty: none
    std::string Message;
};
std::vector<SettingProblem> EverySettingProblem(
    TEnvironment environment, const std::function<void(const TEnvironment&)>& start);
