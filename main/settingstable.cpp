/*
 * Builds the table of settings once and answers from it: the value in effect, the --help text, the
 * --check listing and the check for misspelt names. Lookups go through SettingNamed for the row
 * and ValueSet for the environment, where an empty variable counts as unset. Ranges and units are
 * only stored and printed here; no value is checked against its kind or range. A new row in
 * MakeTable therefore reaches the help, the listing and the name check without further code.
 */
#include "main/settingstable.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "platform/rtl/exception.h"
#include "platform/web/http/server.h"
#include "platform/web/service/start.h"
#include "platform/web/session/store.h"

namespace {

// Where the platform has a value of its own, the setting's default is that
// value, so that a setting left unset changes nothing.
std::string Whole(std::size_t n) {
    return std::to_string(n);
}
// Cuts to whole seconds: 1500 ms gives "1".
std::string Seconds(std::chrono::milliseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::vector<SettingRow> MakeTable() {
    using K = SettingKind;
    const web::TServerLimits limits;
    const TIWStartOptions start;
    const web::TSessionStoreSettings store;
    // The rows are filled by position, in the order of SettingRow's fields: name, kind, default,
    // words for unset, minimum, maximum, setting that bounds it, unit, help. Two neighbouring
    // strings swapped still compile, so count the empty ones with care. A row with no default must
    // not use {default} in its help, as the mark would be replaced by nothing.
    return {
        {"VELMORA_BACKEND_HOST", K::Address, "127.0.0.1", "", 0, 0, "", "",
         "the back end's IPv4 address, dotted (default {default})"},
        {"VELMORA_BACKEND_SOURCE", K::Address, "", "(the system's choice)", 0, 0, "", "",
         "this machine's IPv4 address that exchanges leave from\n"
         "(unset: the system's choice)"},
        {"VELMORA_STYLESHEET_HOST", K::Text, "", "(Velmora serves its own copy)", 0, 0, "", "",
         "host[:port] serving /velmora/css/velmora.css\n"
         "(unset: Velmora serves its own copy)"},
        {"VELMORA_SCRAMBLE_KEY", K::Secret, "", "(the built-in key)", 0, 0, "", "",
         "the access-level scrambling key, one printable ASCII\n"
         "character (unset: the built-in default)"},
        {"VELMORA_LISTEN", K::Endpoint, "0.0.0.0:8888", "", 0, 0, "", "",
         "address:port to listen on, IPv4 or [IPv6]\n"
         "(default {default})"},
        {"VELMORA_TRUSTED_PROXIES", K::Ranges, "", "(none)", 0, 0, "", "",
         "comma-separated address ranges whose X-Forwarded-For\n"
         "and X-Forwarded-Proto are believed (default none)"},
        {"VELMORA_COOKIE_SECURE", K::Switch, "0", "", 0, 0, "", "",
         "1: the session cookie always carries Secure (default {default})"},
        {"VELMORA_DRAIN_SECONDS", K::Number, Seconds(start.DrainLimit), "", 0, 3600, "",
         "a number of seconds",
         "how long a stop waits for requests being served,\n"
         "{min} to {max} (default {default})"},
        {"VELMORA_LAME_DUCK_SECONDS", K::Number, Seconds(start.LameDuck), "", 0, 600, "",
         "a number of seconds",
         "how long a stop serves on while /healthz fails, and\n"
         "how long its sessions must then be quiet, {min} to {max}\n"
         "(default {default})"},
        {"VELMORA_ACCESS_LOG", K::Switch, "0", "", 0, 0, "", "",
         "1: a log line on stderr for every request (default {default})"},
        {"VELMORA_METRICS_LISTEN", K::Endpoint, "", "(none)", 0, 0, "", "",
         "address:port serving /metrics for Prometheus\n"
         "(default none)"},
        {"VELMORA_MAX_EVENTS", K::Number, Whole(limits.MaxEventsRunning), "", 1, 4096, "",
         "a number of exchanges",
         "exchanges with the back end running at once; past it\n"
         "an event is refused at once, {min} to {max} (default {default})"},
        {"VELMORA_EVENTS_ON_WORKERS", K::Switch, "0", "", 0, 0, "", "",
         "\n"
         "1: events run on worker threads, each blocking its\n"
         "thread while it waits for the back end (default {default}:\n"
         "on the I/O threads, suspended while they wait)"},
        {"VELMORA_MAX_SESSIONS_PER_ADDRESS", K::Number,
         Whole(limits.MaxAnonymousSessionsPerAddress), "", 1, 10'000, "", "a number of sessions",
         "\n"
         "sessions never logged in per browser address; a new\n"
         "one ends the oldest, {min} to {max} (default {default})"},
        {"VELMORA_MAX_CONNECTIONS_PER_ADDRESS", K::Number, Whole(limits.MaxConnectionsPerAddress),
         "", 1, 4096, "", "a number of connections",
         "\n"
         "open connections from one address; one past it is\n"
         "closed at once, {min} to {max} (default {default})"},
        {"VELMORA_SESSION_STORE", K::Text, "", "(none: sessions live in this process)", 0, 0, "",
         "",
         "the session store, redis://host:port[/db] or\n"
         "unix:/path (default: none, sessions live here only)"},
        {"VELMORA_SESSION_KEY_FILE", K::Text, "", "(none)", 0, 0, "", "",
         "the store's keys: id <hex> and seal <hex> lines"},
        {"VELMORA_SESSION_STORE_PASSWORD_FILE", K::Text, "", "(none)", 0, 0, "", "",
         "\n"
         "a file holding the store's password"},
        {"VELMORA_SESSION_STORE_TIMEOUT_MS", K::Number,
         Whole(static_cast<std::size_t>(store.Timeout.count())), "", 1, 10'000, "",
         "a number of milliseconds",
         "\n"
         "how long an answer waits for the store, {min} to {max}\n"
         "(default {default})"},
        {"VELMORA_SESSION_STORE_REPLICAS", K::Number,
         Whole(static_cast<std::size_t>(store.Replicas)), "", 0, 16, "", "a number of replicas",
         "\n"
         "replicas a change waits for (WAIT) before its answer,\n"
         "{min} to {max} (default {default}: none)"},
        {"VELMORA_MAX_SESSIONS", K::Number, Whole(limits.MaxSessions), "", 1, 1'000'000, "",
         "a number of sessions",
         "sessions in all; at the cap the address holding the\n"
         "most gives way first, {min} to {max} (default {default})"},
        {"VELMORA_MAX_LOGGED_IN_SESSIONS_PER_ADDRESS", K::Number,
         Whole(limits.MaxLoggedInSessionsPerAddress), "", 1, 100'000, "", "a number of sessions",
         "\n"
         "logged-in sessions per browser address; a login past\n"
         "it ends the address's longest idle, {min} to {max}\n"
         "(default {default})"},
        {"VELMORA_MAX_EVENTS_PER_ADDRESS", K::Number, "", "(an eighth of VELMORA_MAX_EVENTS)", 1, 0,
         "VELMORA_MAX_EVENTS", "a number of exchanges",
         "\n"
         "exchanges running at once per browser address; past it\n"
         "that address's event is refused at once, {min} to\n"
         "{max} (default an eighth of it)"},
        {"VELMORA_IPV6_PREFIX", K::Number, Whole(static_cast<std::size_t>(limits.ClientPrefixV6)),
         "", 1, 128, "", "a prefix length",
         "an IPv6 browser counts per network of this many bits\n"
         "wherever an address is counted, {min} to {max} (default {default})"},
    };
}

// The least number of single-character insertions, deletions and replacements that turn a into b,
// case-sensitive, kept in one row instead of a full matrix. Before pass i, row[j] is the distance
// from a's first i-1 characters to b's first j. For "ab" and "b" the row goes from 0 1 to 1 1 and
// then 2 1, so the result is 1. Two swapped letters count as 2.
std::size_t EditDistance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saved before it is overwritten: it is the diagonal value for the next column.
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// --help's words of a row, its values in place of {default}, {min} and {max}.
std::string HelpWords(const SettingRow& row) {
    // A row bounded by another setting shows that setting's name as its maximum, so
    // VELMORA_MAX_EVENTS_PER_ADDRESS reads "1 to VELMORA_MAX_EVENTS" and its stored Max of 0 is
    // not printed.
    const std::pair<std::string_view, std::string> values[] = {
        {"{default}", row.Default},
        {"{min}", std::to_string(row.Min)},
        {"{max}", row.MaxSetting.empty() ? std::to_string(row.Max) : row.MaxSetting},
    };
    std::string words = row.Help;
    for (const auto& [mark, value] : values) {
        // The search resumes after the inserted value, so a value is not searched for the mark it
        // has just replaced.
        for (std::size_t at = words.find(mark); at != std::string::npos;
             at = words.find(mark, at + value.size()))
            words.replace(at, mark.size(), value);
    }
    return words;
}

}  // namespace

// The pointer leads into env and holds only while that entry is there unchanged; do not pass a
// temporary map. The map's std::less<> lets find take the view without building a string.
const std::string* ValueSet(const TEnvironment& env, std::string_view name) {
    auto it = env.find(name);
    if (it == env.end() || it->second.empty())
        return nullptr;
    return &it->second;
}

const std::vector<SettingRow>& SettingsTable() {
    // Built on the first call, which C++ makes safe between threads, and not changed afterwards,
    // so references to its rows can be kept while the program runs.
    static const std::vector<SettingRow> table = MakeTable();
    return table;
}

const SettingRow& SettingNamed(std::string_view name) {
    for (const SettingRow& row : SettingsTable()) {
        if (row.Name == name)
            return row;
    }
    throw std::out_of_range(std::string(name) + " is not a setting");
}

std::string SettingValue(const TEnvironment& env, std::string_view name) {
    // Looked up before the environment, so a name outside the table throws even when a variable of
    // that name is set.
    const SettingRow& row = SettingNamed(name);
    const std::string* v = ValueSet(env, name);
    return v != nullptr ? *v : row.Default;
}

std::string SettingsHelp() {
    // The words begin in this column; a longer name keeps one blank before them.
    constexpr std::size_t kColumn = 27;
    const std::string indent(kColumn, ' ');
    std::string out;
    for (const SettingRow& row : SettingsTable()) {
        std::string line = "  " + row.Name;
        // "  VELMORA_LISTEN" is 16 characters and gets 11 blanks to reach column 27. From 26
        // characters on, one blank is added; the test also keeps the unsigned subtraction from
        // wrapping for names past the column.
        line.append(line.size() + 1 < kColumn ? kColumn - line.size() : 1, ' ');
        const std::string words = HelpWords(row);
        std::string_view help = words;
        // The first pass runs even for empty words, so the name is still listed. Words that begin
        // with a line break give an empty first piece: the name stands alone and the text follows,
        // indented, below it.
        for (bool first = true; first || !help.empty(); first = false) {
            const std::size_t end = help.find('\n');
            out += first ? line : indent;
            out += help.substr(0, end);
            out += '\n';
            help = end == std::string_view::npos ? std::string_view() : help.substr(end + 1);
        }
    }
    return out;
}

bool IsKnownOtherName(std::string_view name) {
    // The demo back end's settings, the benchmarks' knobs, and the names the
    // build, the package build, the test scripts and the cluster scripts use.
    for (std::string_view prefix : {"VELMORA_DEMO_", "VELMORA_BENCH_"}) {
        // Searching backwards from position 0 can match only there, which makes this a "starts
        // with" test.
        if (name.rfind(prefix, 0) == 0)
            return true;
    }
    static constexpr std::string_view kOthers[] = {
        "VELMORA_BENCHMARKS",
        "VELMORA_BIN",
        "VELMORA_CHROMIUM",
        "VELMORA_EMBED_SCRIPT",
        "VELMORA_FUZZ",
        "VELMORA_HAPROXY",
        "VELMORA_NGINX",
        "VELMORA_NODE",
        "VELMORA_OPENSSL",
        "VELMORA_PORT",
        "VELMORA_PREBUILT",
        "VELMORA_PROBE_PORT",
        "VELMORA_SANITIZE",
        "VELMORA_UNDER_SANITIZER",
        "VELMORA_WEB_BENCH_PINNED",
    };
    return std::find(std::begin(kOthers), std::end(kOthers), name) != std::end(kOthers);
}

void CheckSettingNames(const TEnvironment& env) {
    for (const auto& [name, value] : env) {
        if (IsKnownOtherName(name))
            continue;
        const SettingRow* nearest = nullptr;
        std::size_t best = 0;
        for (const SettingRow& s : SettingsTable()) {
            if (name == s.Name) {
                // Null after the loop means an exact match, so a nearest row found earlier in the
                // scan has to be cleared.
                nearest = nullptr;
                break;
            }
            const std::size_t d = EditDistance(name, s.Name);
            // The null test lets the first row set best; with a strict comparison after it, the
            // earlier row wins a tie.
            if (nearest == nullptr || d < best) {
                nearest = &s;
                best = d;
            }
        }
        if (nearest != nullptr) {
            // The wrong name comes before the suggested one on purpose: NamedSetting picks the
            // name that begins earliest, and so drops the wrong variable even when the suggested
            // setting is also in the environment.
            throw rtl::Exception(name + " is not a setting (the nearest is " + nearest->Name +
                                 "); unset it or correct its name");
        }
    }
}

std::string DescribeSettings(const TEnvironment& env) {
    std::string out;
    for (const SettingRow& s : SettingsTable()) {
        const std::string* v = ValueSet(env, s.Name);
        const std::string& unset = s.Default.empty() ? s.Unset : s.Default;
        out += s.Name;
        out += '=';
        if (v == nullptr) {
            out += unset;
            out += " (default)";
        } else if (s.Kind == SettingKind::Secret) {
            // This branch has to stay ahead of the one that prints the value.
            out += "(set, not shown)";
        } else {
            out += *v;
            // A variable set to its default's exact text is marked too. The comparison is of
            // characters, not of meaning: "030" is not marked where the default is "30".
            if (*v == unset)
                out += " (default)";
        }
        out += '\n';
    }
    return out;
}
