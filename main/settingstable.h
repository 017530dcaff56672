#pragma once
// Every setting of the program, described once: its name, kind, value when
// unset, range and the words --help gives it. The reading of values, the name
// check, --help and --check go by this table, and a test holds the README, the
// man page and the example settings file to it. Beside it, the VELMORA_ names
// that are not settings but are known, which the server lets through.
#include <map>
#include <string>
#include <string_view>
#include <vector>

// The process's VELMORA_ variables, name to value.
using TEnvironment = std::map<std::string, std::string, std::less<>>;

enum class SettingKind {
    Address,   // a dotted IPv4 address
    Endpoint,  // address:port, IPv4 or [IPv6]
    Ranges,    // comma-separated address ranges
    Switch,    // 0 or 1
    Number,    // a whole number from Min to Max
    Text,      // a host, a store's address, a file's path
    Secret,    // shown by --check as set or not, never its value
};

struct SettingRow {
    std::string Name;
    SettingKind Kind = SettingKind::Text;
    // The value in effect when unset or empty; empty: none, and Unset says
    // what is in effect instead.
    std::string Default;
    std::string Unset;  // --check's words for it unset, without a Default
    // Number: the range, and how a refusal calls the value ("a number of
    // seconds"). MaxSetting: the upper bound is that setting's value instead.
    int Min = 0;
    int Max = 0;
    std::string MaxSetting;
    std::string Unit;
    // --help's words, one string with its line breaks, the row's values in
    // place of {default}, {min} and {max}; a leading line break puts them
    // under the name rather than beside it.
    std::string Help;
};

// In the order --help and --check show them.
const std::vector<SettingRow>& SettingsTable();

// The row of a setting; throws std::out_of_range for a name that is not one.
const SettingRow& SettingNamed(std::string_view name);

// The environment's value of a setting when set and not empty, else null.
const std::string* ValueSet(const TEnvironment& environment, std::string_view name);

// What a module receives for a setting: the environment's value when set and
// not empty, else the row's Default (empty: none).
std::string SettingValue(const TEnvironment& environment, std::string_view name);

// --help's lines for the settings, each name with its words beside or under it.
std::string SettingsHelp();

// True for a VELMORA_ name that is not a setting but is known: the demo back
// end's (VELMORA_DEMO_*) and those of the project's own tools and tests. The
// server ignores them.
bool IsKnownOtherName(std::string_view name);

// Throws rtl::Exception for the first VELMORA_ variable that is neither a
// setting nor a known other name, naming it and the nearest setting.
void CheckSettingNames(const TEnvironment& environment);

// The settings in effect, one "NAME=value" line each, "(default)" after a
// value that is the default; a secret that is set is not shown.
std::string DescribeSettings(const TEnvironment& environment);
