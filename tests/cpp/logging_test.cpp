#include "logging.hpp"

#include <string>
#include <vector>

#include "test_util.hpp"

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

TEST(LogUtf8, Validation) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("plain"));
    EXPECT_TRUE(is_valid_utf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));  // é € 😀
    EXPECT_FALSE(is_valid_utf8("\x80"));                // lone continuation
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));            // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));        // surrogate
    EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));    // above U+10FFFF
    EXPECT_FALSE(is_valid_utf8("\xe2\x82"));            // truncated
}

}  // namespace
}  // namespace serin::log
