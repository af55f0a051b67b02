#include "logging.hpp"
#include "logging_filter.hpp"
#include "logging_format.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <numeric>
#include <thread>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "test_util.hpp"
#include "base/utf8.hpp"

namespace serin::log {
namespace {

// ---------------------------------------------------------------- filter

constexpr Level ALL_LEVELS[] = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};

// The levels a filter enables for `target`, as a string of initials from the
// most severe: "EWI" is error, warn and info.
std::string enabled_levels(const Filter& f, std::string_view target) {
    std::string out;
    for (const Level l : ALL_LEVELS) {
        if (f.enabled(l, target)) out += "EWIDT"[static_cast<int>(l) - 1];
    }
    return out;
}

struct FilterCase {
    std::string_view text;
    std::string_view target;
    std::string_view levels;
};

TEST(LogFilter, DirectiveGrammar) {
    const FilterCase cases[] = {
        // Bare levels, in any letter case, apply to every target.
        {"info", "serin::publisher", "EWI"},
        {"INFO", "anything", "EWI"},
        {"Warn", "serin::wal", "EW"},
        {"eRRoR", "x", "E"},
        {"debug", "x", "EWID"},
        {"TRACE", "x", "EWIDT"},
        {"off", "x", ""},
        {"OFF", "x", ""},
        // An empty filter, or one of empty items only, enables nothing.
        {"", "serin::publisher", ""},
        {",,", "serin::publisher", ""},
        {" , ", "serin::publisher", ""},
        // A bare prefix enables every level for the targets beginning with it.
        {"serin", "serin::publisher", "EWIDT"},
        {"serin", "other", ""},
        {"serin::p", "serin::publisher", "EWIDT"},
        {"serin::p", "serin::subscriber", ""},
        // prefix=level.
        {"serin=debug", "serin::wal", "EWID"},
        {"serin=debug", "other", ""},
        {"serin=WARN", "serin::subscriber", "EW"},
        {"serin=off", "serin::subscriber", ""},
        // The bare level applies where no prefix matches.
        {"serin::wal=warn,info", "serin::wal", "EW"},
        {"serin::wal=warn,info", "serin::publisher", "EWI"},
        {"info,serin::wal=warn", "serin::wal", "EW"},
        {"serin=off,info", "serin::publisher", ""},
        {"serin=off,info", "app", "EWI"},
        // The longest matching prefix wins, whatever the order.
        {"serin=error,serin::wal=trace", "serin::wal", "EWIDT"},
        {"serin::wal=trace,serin=error", "serin::wal", "EWIDT"},
        {"serin::wal=trace,serin=error", "serin::publisher", "E"},
        {"serin::wal=off,serin", "serin::wal", ""},
        {"serin::wal=off,serin", "serin::walrus", ""},
        // Empty items and blanks around items are skipped.
        {",serin=debug,,", "serin::wal", "EWID"},
        {"  serin=debug , warn ", "other", "EW"},
        // A later directive replaces an earlier one of the same prefix.
        {"serin=debug,serin=error", "serin::wal", "E"},
        {"warn,debug", "x", "EWID"},
        // Bracketed span and field constraints are accepted and never match:
        // no event is inside a span.
        {"serin[flush]=debug", "serin::wal", ""},
        {"serin[flush]=debug,warn", "serin::wal", "EW"},
        {"serin[{topic=a.*,n}]=trace,info", "serin::wal", "EWI"},
        {"[span{x}]=trace", "serin::wal", ""},
        {"serin[]", "serin::wal", ""},
    };
    for (const FilterCase& c : cases) {
        auto f = Filter::parse(c.text);
        ASSERT_TRUE(f.has_value()) << '"' << c.text << "\": " << f.error();
        EXPECT_EQ(enabled_levels(*f, c.target), c.levels)
            << "filter \"" << c.text << "\", target " << c.target;
    }
}

TEST(LogFilter, MalformedTextIsRefusedAsAWhole) {
    const std::string_view bad[] = {
        "serin=loud",       // unknown level
        "serin=",           // missing level
        "=debug",           // missing target
        "serin=debug=x",    // two '='
        "serin=5",          // numbers are not level names
        "serin debug",      // blank inside a directive
        "info,serin=loud",  // one bad directive spoils the rest
        "serin=loud,info",
        "serin[flush",      // unclosed bracket
        "serin]",           // stray bracket
        "serin{x}",         // braces outside brackets
        "serin[flush]x",    // text after the constraint
        "serin[flush]=",    // missing level after the constraint
        "serin[f{x}",       // constraint not closed
        "serin[{x]",        // field list not closed
        "serin[{=v}]",      // field without a name
        "serin[{a,}]",      // empty field
        "serin[a b]",       // blank in a span name
        "serin\x01",        // control character
        "\xff",             // not UTF-8
        "serin=\xc3",       // truncated UTF-8
    };
    for (const std::string_view text : bad) {
        auto f = Filter::parse(text);
        EXPECT_FALSE(f.has_value()) << "accepted \"" << text << '"';
        if (!f) {
            EXPECT_NE(f.error(), "");
        }
    }
}

TEST(LogFilter, ErrorNamesTheBadDirective) {
    auto f = Filter::parse("info, serin=loud ,warn");
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error(), "invalid directive \"serin=loud\": unknown level \"loud\"");
}

TEST(LogFilter, NonAsciiTargetsArePrefixes) {
    auto f = Filter::parse("d\xc3\xa9j\xc3\xa0=warn");
    ASSERT_TRUE(f.has_value()) << f.error();
    EXPECT_EQ(enabled_levels(*f, "d\xc3\xa9j\xc3\xa0::x"), "EW");
}

TEST(Utf8, Validation) {
    EXPECT_TRUE(utf8::is_valid(""));
    EXPECT_TRUE(utf8::is_valid("plain"));
    EXPECT_TRUE(utf8::is_valid("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));  // é € 😀
    EXPECT_FALSE(utf8::is_valid("\x80"));                // lone continuation
    EXPECT_FALSE(utf8::is_valid("\xc0\xaf"));            // overlong
    EXPECT_FALSE(utf8::is_valid("\xed\xa0\x80"));        // surrogate
    EXPECT_FALSE(utf8::is_valid("\xf4\x90\x80\x80"));    // above U+10FFFF
    EXPECT_FALSE(utf8::is_valid("\xe2\x82"));            // truncated
}

TEST(Utf8, DecodesEachLength) {
    const std::pair<std::string_view, char32_t> cases[] = {
        {"A", U'A'},
        {"\x7f", U'\x7f'},
        {"\xc2\x80", U'\x80'},
        {"\xc3\xa9", U'\xe9'},                     // é
        {"\xdf\xbf", U'\x7ff'},
        {"\xe0\xa0\x80", U'\x800'},
        {"\xe2\x82\xac", U'\x20ac'},               // €
        {"\xef\xbf\xbf", U'\xffff'},
        {"\xf0\x90\x80\x80", U'\x10000'},
        {"\xf0\x9f\x98\x80", U'\x1f600'},          // 😀
        {"\xf4\x8f\xbf\xbf", U'\x10ffff'},
    };
    for (const auto& [bytes, cp] : cases) {
        const std::string text = std::string(bytes) + "tail";
        ASSERT_EQ(utf8::sequence_length(text), bytes.size()) << text;
        EXPECT_EQ(utf8::decode(text.data(), bytes.size()), cp) << text;
    }
}

// ---------------------------------------------------------------- line format

constexpr WallTime FIXED{1700000000, 123456789};  // 2023-11-14T22:13:20.123456789Z

std::string line_of(const Event& e, std::optional<WallTime> when = FIXED) {
    std::string out = "left over from an earlier line";
    format_line(out, when, e);
    return out;
}

TEST(LogLine, PublisherCreatedEvent) {
    const Field fields[] = {
        text("topic", "orders"), uint("ring_capacity", 1024), uint("slot_size", 4096),
        boolean("wal_enabled", true), display("backpressure", "DropOldest"),
    };
    EXPECT_EQ(line_of({Level::Info, TARGET_PUBLISHER, "publisher created", fields}),
              "2023-11-14T22:13:20.123456Z  INFO serin::publisher: publisher created "
              "topic=\"orders\" ring_capacity=1024 slot_size=4096 wal_enabled=true "
              "backpressure=DropOldest\n");
}

TEST(LogLine, EachLevelIsFiveWideRightAligned) {
    const std::pair<Level, std::string_view> cases[] = {
        {Level::Error, "ERROR"}, {Level::Warn, " WARN"}, {Level::Info, " INFO"},
        {Level::Debug, "DEBUG"}, {Level::Trace, "TRACE"},
    };
    for (const auto& [level, column] : cases) {
        EXPECT_EQ(line_of({level, "t", "m", {}}),
                  fmt::format("2023-11-14T22:13:20.123456Z {} t: m\n", column));
    }
}

TEST(LogLine, EachFieldKind) {
    const std::pair<Field, std::string_view> cases[] = {
        {text("s", "plain"), "s=\"plain\""},
        {text("s", ""), "s=\"\""},
        {uint("n", 0), "n=0"},
        {uint("n", UINT64_MAX), "n=18446744073709551615"},
        {boolean("b", true), "b=true"},
        {boolean("b", false), "b=false"},
        {display("path", "/tmp/a b/00000000000000000000.seg"), "path=/tmp/a b/00000000000000000000.seg"},
        {display("d", ""), "d="},
    };
    for (const auto& [field, expected] : cases) {
        const Field fields[] = {field};
        EXPECT_EQ(line_of({Level::Warn, "t", "m", fields}),
                  fmt::format("2023-11-14T22:13:20.123456Z  WARN t: m {}\n", expected));
    }
}

TEST(LogLine, FieldsKeepTheirOrderAfterTheMessage) {
    const Field fields[] = {uint("connected_generation", 3), uint("current_generation", 4),
                            uint("cursor_idx", 0)};
    EXPECT_EQ(line_of({Level::Warn, TARGET_SUBSCRIBER,
                       "publisher restarted (generation changed); ending subscription", fields}),
              "2023-11-14T22:13:20.123456Z  WARN serin::subscriber: publisher restarted "
              "(generation changed); ending subscription connected_generation=3 "
              "current_generation=4 cursor_idx=0\n");
}

TEST(LogLine, Escaping) {
    struct Case {
        std::string_view value;
        std::string_view as_text;     // inside the quotes
        std::string_view as_display;
    };
    const Case cases[] = {
        {"a\"b", "a\\\"b", "a\"b"},
        {"back\\slash", "back\\\\slash", "back\\slash"},
        {"two\nlines\r\n", "two\\nlines\\r\\n", "two\\nlines\\r\\n"},
        {"tab\there", "tab\\there", "tab\\there"},
        {std::string_view("nul\0byte", 8), "nul\\0byte", "nul\\0byte"},
        {"\x1b[31mred", "\\u{1b}[31mred", "\\u{1b}[31mred"},
        {"\x01\x7f", "\\u{1}\\u{7f}", "\\u{1}\\u{7f}"},
        {"c1 \xc2\x9b", "c1 \\u{9b}", "c1 \\u{9b}"},           // U+009B, a C1 control
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // printable UTF-8 as is
        {"bad \xff\xc3", "bad \\x{ff}\\x{c3}", "bad \\x{ff}\\x{c3}"},  // malformed UTF-8
        {"\x9b", "\\x{9b}", "\\x{9b}"},  // a lone C1 byte
        // Invisible characters: line separator, zero-width space, byte-order
        // mark, a private-use character, a noncharacter.
        {"a\xe2\x80\xa8" "b\xe2\x80\x8b" "c\xef\xbb\xbf" "d\xee\x80\x80" "e\xef\xbf\xbf",
         "a\\u{2028}b\\u{200b}c\\u{feff}d\\u{e000}e\\u{ffff}",
         "a\\u{2028}b\\u{200b}c\\u{feff}d\\u{e000}e\\u{ffff}"},
        {"\xe6\x97\xa5\xf0\x9f\x98\x80", "\xe6\x97\xa5\xf0\x9f\x98\x80", "\xe6\x97\xa5\xf0\x9f\x98\x80"},  // visible: as is
    };
    for (const Case& c : cases) {
        const Field fields[] = {text("t", c.value), display("d", c.value)};
        EXPECT_EQ(line_of({Level::Info, "x", "m", fields}),
                  fmt::format("2023-11-14T22:13:20.123456Z  INFO x: m t=\"{}\" d={}\n", c.as_text,
                              c.as_display));
    }
}

TEST(LogLine, TargetAndMessageCannotBreakTheLine) {
    EXPECT_EQ(line_of({Level::Info, "a\nb", "one\ntwo\x1b", {}}),
              "2023-11-14T22:13:20.123456Z  INFO a\\nb: one\\ntwo\\u{1b}\n");
}

TEST(LogLine, Timestamps) {
    const std::pair<std::optional<WallTime>, std::string_view> cases[] = {
        {WallTime{0, 0}, "1970-01-01T00:00:00.000000Z"},
        {WallTime{0, 999'999'999}, "1970-01-01T00:00:00.999999Z"},  // truncated, not rounded
        {WallTime{-1, 0}, "1969-12-31T23:59:59.000000Z"},
        {WallTime{951782400, 1000}, "2000-02-29T00:00:00.000001Z"},
        {WallTime{1709251199, 0}, "2024-02-29T23:59:59.000000Z"},
        {WallTime{253402300799, 0}, "9999-12-31T23:59:59.000000Z"},
        {WallTime{253402300800, 0}, "+10000-01-01T00:00:00.000000Z"},
        {WallTime{-62167219200, 0}, "0000-01-01T00:00:00.000000Z"},
        {WallTime{-62167219201, 0}, "-0001-12-31T23:59:59.000000Z"},
        {WallTime{-62198755200, 0}, "-0001-01-01T00:00:00.000000Z"},
        {WallTime{-377736739200, 0}, "-10000-01-01T00:00:00.000000Z"},
        {WallTime{INT64_MAX, 0}, "+292277026596-12-04T15:30:07.000000Z"},
        {WallTime{INT64_MIN, 0}, "-292277022657-01-27T08:29:52.000000Z"},
        {WallTime{0, 1'000'000'000}, "<unknown time>"},
        {std::nullopt, "<unknown time>"},
    };
    for (const auto& [when, expected] : cases) {
        std::string out;
        append_timestamp(out, when);
        EXPECT_EQ(out, expected) << (when ? when->seconds : 0);
    }
    EXPECT_EQ(line_of({Level::Info, "t", "m", {}}, std::nullopt), "<unknown time>  INFO t: m\n");
}

TEST(LogLine, RealClockTimestampHasTheUtcForm) {
    const auto now = wall_clock_now();
    ASSERT_TRUE(now.has_value());
    const std::string line = line_of({Level::Info, "t", "m", {}}, now);
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO t: m\n)")))
        << line;
}

// ---------------------------------------------------------------- installation
//
// The writer is installed once per process, so every test below installs it
// in a forked child whose descriptor 2 is a pipe that the test reads.

using testing::Child;
using testing::child_fails;

constexpr int SINK_ALREADY_INSTALLED = 90;

struct Captured {
    testing::ChildExit status;
    std::string err;  // all the child wrote on descriptor 2
};

Captured run_with_stderr_pipe(const std::optional<std::string>& serin_log,
                              const std::function<int()>& body) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    Child child([&] {
        if (::dup2(write_end.get(), STDERR_FILENO) < 0) return child_fails(91, "dup2 failed");
        read_end.reset();
        write_end.reset();
        if (serin_log) {
            ::setenv("SERIN_LOG", serin_log->c_str(), 1);
        } else {
            ::unsetenv("SERIN_LOG");
        }
        // A sink installed in the test process itself would be inherited.
        if (detail::installed_sink.load() != nullptr) {
            return child_fails(SINK_ALREADY_INSTALLED, "a sink was installed before the fork");
        }
        return body();
    });
    write_end.reset();
    Captured out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{read_end.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.err.append(buf, static_cast<std::size_t>(n));
    }
    out.status = child.wait();
    return out;
}

const std::regex TIMESTAMP_THEN_SPACE(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z )");

// The lines of `text` without their timestamps. A line without a valid
// timestamp, or a last line without its line feed, is kept whole behind a
// "BAD: " mark so that comparisons show it.
std::vector<std::string> untimed_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back("BAD: unterminated: " + text.substr(start));
            break;
        }
        const std::string line = text.substr(start, nl - start);
        start = nl + 1;
        std::smatch m;
        if (line.size() > 28 &&
            std::regex_search(line, m, TIMESTAMP_THEN_SPACE, std::regex_constants::match_continuous)) {
            lines.push_back(line.substr(28));
        } else {
            lines.push_back("BAD: " + line);
        }
    }
    return lines;
}

void emit_publisher_created() {
    if (enabled(Level::Info, TARGET_PUBLISHER)) {
        emit(Level::Info, TARGET_PUBLISHER, "publisher created",
             {text("topic", "orders"), uint("ring_capacity", 8), uint("slot_size", 64),
              boolean("wal_enabled", false), display("backpressure", "Error")});
    }
}
constexpr std::string_view PUBLISHER_CREATED =
    " INFO serin::publisher: publisher created topic=\"orders\" ring_capacity=8 slot_size=64 "
    "wal_enabled=false backpressure=Error";

TEST(InitLogging, InstallsOnceAndOnlyTheFirstCallCounts) {
    const Captured c = run_with_stderr_pipe(std::nullopt, [] {
        if (!init_logging(std::nullopt)) return child_fails(1, "the first call did not install");
        // A second call neither installs nor changes the filter.
        if (init_logging("trace")) return child_fails(2, "a second call installed");
        if (init_logging(std::nullopt)) return child_fails(3, "a third call installed");
        emit_publisher_created();
        emit(Level::Debug, TARGET_PUBLISHER, "hidden", {});
        return 0;
    });
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(untimed_lines(c.err), std::vector<std::string>{std::string(PUBLISHER_CREATED)});
}

TEST(InitLogging, NothingIsWrittenBeforeInstallation) {
    const Captured c = run_with_stderr_pipe(std::nullopt, [] {
        if (enabled(Level::Error, TARGET_PUBLISHER)) return child_fails(1, "enabled before installation");
        emit(Level::Error, TARGET_PUBLISHER, "lost", {});
        return 0;
    });
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err, "");
}

TEST(InitLogging, ChoiceOfFilter) {
    struct Case {
        std::optional<std::string> serin_log;
        std::optional<std::string_view> level;
        std::string_view shown;  // which probes are written: see below
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "iwa"},           // "info"
        {std::nullopt, "debug", "diwa"},
        {std::nullopt, "DeBuG", "diwa"},
        {std::nullopt, "serin=debug", "diw"},
        {"serin=warn", "debug", "w"},                  // the variable wins
        {"serin=warn", std::nullopt, "w"},
        {"serin::subscriber=warn,serin::publisher=debug", "off", "diw"},
        {"serin=loud", "debug", "diwa"},               // bad variable: the level
        {"info,serin=", "warn", "w"},
        {"\xff", "warn", "w"},                         // not UTF-8: the level
        {"serin=loud", std::nullopt, "iwa"},           // bad variable, no level: "info"
        {"serin=loud", "serin=nope", "iwa"},           // both bad: "info"
        {std::nullopt, "what ever", "iwa"},            // bad level: "info"
        {"", "debug", ""},                             // empty variable: nothing
        {std::nullopt, "", ""},                        // empty level: nothing
        {std::nullopt, "off", ""},
    };
    // Probes: d = publisher debug, i = publisher info, w = subscriber warn,
    // a = info of a target outside serin.
    const std::map<char, std::string> probe_lines = {
        {'d', "DEBUG serin::publisher: probe id=\"d\""},
        {'i', " INFO serin::publisher: probe id=\"i\""},
        {'w', " WARN serin::subscriber: probe id=\"w\""},
        {'a', " INFO app: probe id=\"a\""},
    };
    for (const Case& c : cases) {
        const Captured run = run_with_stderr_pipe(c.serin_log, [&] {
            if (!init_logging(c.level)) return child_fails(1, "init_logging did not install");
            const std::pair<Level, std::string_view> probes[] = {
                {Level::Debug, TARGET_PUBLISHER}, {Level::Info, TARGET_PUBLISHER},
                {Level::Warn, TARGET_SUBSCRIBER}, {Level::Info, "app"}};
            const char ids[] = "diwa";
            for (std::size_t i = 0; i < 4; ++i) {
                const auto [level, target] = probes[i];
                if (enabled(level, target)) {
                    emit(level, target, "probe", {text("id", std::string_view(&ids[i], 1))});
                }
            }
            return 0;
        });
        const std::string what = fmt::format("SERIN_LOG={} level={}", c.serin_log.value_or("<unset>"),
                                             c.level ? std::string(*c.level) : "<none>");
        ASSERT_EQ(run.status, 0) << what << '\n' << run.err;
        std::vector<std::string> expected;
        for (const char id : c.shown) expected.push_back(probe_lines.at(id));
        // Exactly the probes: no word about a refused filter either.
        EXPECT_EQ(untimed_lines(run.err), expected) << what;
    }
}

class CountingSink final : public Sink {
public:
    explicit CountingSink(std::atomic<int>& count) : count_(count) {}
    bool enabled(Level, std::string_view) const noexcept override { return true; }
    void write(const Event&) noexcept override { count_.fetch_add(1); }

private:
    std::atomic<int>& count_;
};

TEST(InitLogging, ReturnsFalseWhenAnotherSinkCameFirst) {
    const Captured c = run_with_stderr_pipe(std::nullopt, [] {
        static std::atomic<int> count{0};
        if (!install(std::make_unique<CountingSink>(count))) return child_fails(1, "install failed");
        if (init_logging(std::nullopt)) return child_fails(2, "init_logging installed over a sink");
        if (init_logging(std::nullopt)) return child_fails(3, "a second call installed");  // the attempt is spent
        emit_publisher_created();
        return count.load() == 1 ? 0 : child_fails(4, "the sink saw " + std::to_string(count.load()) + " events");
    });
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err, "");
}

TEST(InitLogging, LinesOfManyThreadsNeverInterleave) {
    // Lines longer than the pipe's atomic write size, so that only the
    // writer's lock keeps them whole.
    constexpr int THREADS = 8;
    constexpr int LINES = 100;
    const std::string pad(6000, 'x');
    const Captured c = run_with_stderr_pipe(std::nullopt, [&] {
        if (!init_logging("info")) return child_fails(1, "init_logging did not install");
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < LINES; ++i) {
                    if (enabled(Level::Info, TARGET_WAL)) {
                        emit(Level::Info, TARGET_WAL, "burst",
                             {uint("thread", static_cast<std::uint64_t>(t)),
                              uint("seq", static_cast<std::uint64_t>(i)), text("pad", pad)});
                    }
                }
            });
        }
        for (auto& th : threads) th.join();
        return 0;
    });
    ASSERT_EQ(c.status, 0);
    const auto lines = untimed_lines(c.err);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS * LINES));
    std::vector<int> next(THREADS, 0);  // each thread's lines arrive in its order
    const std::regex form(R"re( INFO serin::wal: burst thread=(\d+) seq=(\d+) pad="x{6000}")re");
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, form)) << line.substr(0, 200);
        const int t = std::stoi(m[1]);
        ASSERT_LT(t, THREADS);
        EXPECT_EQ(std::stoi(m[2]), next[t]);
        next[t] = std::stoi(m[2]) + 1;
    }
    EXPECT_EQ(c.err.find('\x1b'), std::string::npos);
}

TEST(InitLogging, NonBlockingStandardErrorLosesNothing) {
    // Lines larger than the pipe's capacity meet a full pipe mid-line.
    constexpr int LINES = 20;
    const std::string pad(200000, 'y');
    const Captured c = run_with_stderr_pipe(std::nullopt, [&] {
        const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
        if (flags < 0 || ::fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK) != 0) {
            return child_fails(1, "descriptor 2 cannot be made non-blocking");
        }
        if (!init_logging(std::nullopt)) return child_fails(2, "init_logging did not install");
        for (int i = 0; i < LINES; ++i) {
            emit(Level::Info, TARGET_WAL, "big", {uint("seq", static_cast<std::uint64_t>(i)), text("pad", pad)});
        }
        return 0;
    });
    ASSERT_EQ(c.status, 0);
    const auto lines = untimed_lines(c.err);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(LINES));
    for (int i = 0; i < LINES; ++i) {
        EXPECT_EQ(lines[static_cast<std::size_t>(i)],
                  fmt::format(" INFO serin::wal: big seq={} pad=\"{}\"", i, pad));
    }
}

TEST(InitLogging, AFailedWriteDropsTheLineAndTheWriterGoesOn) {
    const Captured c = run_with_stderr_pipe(std::nullopt, [] {
        UniqueFd pipe_end(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
        UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
        if (!pipe_end || !full) return child_fails(1, "no descriptor for the pipe or /dev/full");
        if (!init_logging(std::nullopt)) return child_fails(2, "init_logging did not install");
        if (::dup2(full.get(), STDERR_FILENO) < 0) return child_fails(3, "dup2 of /dev/full failed");
        emit(Level::Info, TARGET_PUBLISHER, "lost", {});
        if (::dup2(pipe_end.get(), STDERR_FILENO) < 0) return child_fails(4, "dup2 of the pipe failed");
        emit(Level::Info, TARGET_PUBLISHER, "kept", {});
        return 0;
    });
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(untimed_lines(c.err), std::vector<std::string>{" INFO serin::publisher: kept"});
}

// A fork while another thread writes a line: the child does not inherit the
// writer's lock held by a thread it does not have, so it writes lines of its
// own and exits. The other thread's lines are longer than the pipe's atomic
// write size, so it holds the lock through several writes, most of the time.
TEST(InitLogging, AChildForkedWhileAnotherThreadWritesWritesItsOwnLines) {
    constexpr std::uint64_t FORKS = 50;
    const std::string pad(6000, 'x');
    const Captured c = run_with_stderr_pipe(std::nullopt, [&] {
        if (!init_logging("info")) return child_fails(1, "init_logging did not install");
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            for (std::uint64_t i = 0; !stop.load(); ++i) {
                emit(Level::Info, TARGET_WAL, "busy", {uint("seq", i), text("pad", pad)});
            }
        });
        int status = 0;
        for (std::uint64_t k = 0; k < FORKS && status == 0; ++k) {
            Child forked([&] {
                emit(Level::Info, TARGET_PUBLISHER, "forked", {uint("child", k)});
                return 0;
            });
            const testing::ChildExit end = forked.wait(std::chrono::seconds(10));
            if (!(end == 0)) {
                status = child_fails(2, fmt::format("forked child {}: {}", k, ::testing::PrintToString(end)));
            }
        }
        stop = true;
        writer.join();
        return status;
    });
    ASSERT_EQ(c.status, 0);

    // Each child's line is one write, short enough to reach the pipe whole;
    // the locks of two processes are two locks, so it may land inside a long
    // line of the other thread, which is whole around it.
    const std::regex child_line(R"re(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)re"
                                R"re(  INFO serin::publisher: forked child=(\d+)\n)re");
    std::vector<std::uint64_t> forked;
    std::string others;
    auto from = c.err.cbegin();
    for (std::sregex_iterator m(c.err.begin(), c.err.end(), child_line), end; m != end; ++m) {
        forked.push_back(std::stoull((*m)[1]));
        others.append(from, (*m)[0].first);
        from = (*m)[0].second;
    }
    others.append(from, c.err.cend());
    std::vector<std::uint64_t> each(FORKS);
    std::iota(each.begin(), each.end(), 0);
    EXPECT_EQ(forked, each);
    const auto lines = untimed_lines(others);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        ASSERT_TRUE(lines[i] == fmt::format(" INFO serin::wal: busy seq={} pad=\"{}\"", i, pad))
            << "line " << i << ": " << lines[i].substr(0, 200);
    }
}

}  // namespace
}  // namespace serin::log
