/*
 * Turns a directive text into a Filter that can be queried without allocating. Filter::parse cuts
 * the text at commas outside brackets, trims each item and hands it to parse_directive, which
 * checks its shape and reports a prefix, a maximum level and whether it was constrained. The
 * results are merged so that each prefix occurs once, then sorted and summed up in a ceiling, both
 * of which Filter::enabled depends on. The first malformed item ends the parse with an error, so a
 * partly built filter never gets out.
 */
#include "logging_filter.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace serin::log {

namespace {

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Max verbosity of a level name in any letter case; 0 for "off".
std::optional<std::uint8_t> level_from_name(std::string_view name) noexcept {
    static constexpr std::pair<std::string_view, std::uint8_t> names[] = {
        {"off", 0},
        {"error", static_cast<std::uint8_t>(Level::Error)},
        {"warn", static_cast<std::uint8_t>(Level::Warn)},
        {"info", static_cast<std::uint8_t>(Level::Info)},
        {"debug", static_cast<std::uint8_t>(Level::Debug)},
        {"trace", static_cast<std::uint8_t>(Level::Trace)},
    };
    for (const auto& [candidate, max] : names) {
        // Equal sizes are what make indexing candidate[i] below valid.
        if (candidate.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) {
            char c = name[i];
            // Only ASCII letters are folded, so the result does not depend on the locale.
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == candidate[i];
        }
        if (same) return max;
    }
    return std::nullopt;
}

// A target prefix, span name or field name: no blanks or control characters
// and none of the characters the grammar uses.
bool is_name(std::string_view s) noexcept {
    // Bytes from 0x80 up pass, which admits UTF-8 names. The empty string passes too; callers that
    // need a name test for that themselves.
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f || is_blank(c)) return false;
        if (c == ',' || c == '=' || c == '[' || c == ']' || c == '{' || c == '}') return false;
    }
    return true;
}

// The part between the brackets: an optional span name, then an optional
// field list in braces, each field a name with an optional "=value".
std::optional<std::string> check_constraint(std::string_view c) {
    const std::size_t brace = c.find('{');
    const std::string_view span = c.substr(0, brace);
    if (!is_name(span)) return fmt::format("bad span name \"{}\"", span);
    if (brace == std::string_view::npos) return std::nullopt;
    // A brace was found, so c is not empty. A lone "{" fails here, which keeps the length computed
    // below from wrapping. For "flush{topic=a.*}" the brace is at 5 and the size is 16, so the 9
    // characters "topic=a.*" remain.
    if (c.back() != '}') return std::string("field list not closed by '}'");
    std::string_view fields = c.substr(brace + 1, c.size() - brace - 2);
    if (fields.find_first_of("{}") != std::string_view::npos) {
        return std::string("stray brace in field list");
    }
    // An empty list, as in "flush{}", skips the loop and is accepted.
    while (!fields.empty()) {
        const std::size_t comma = fields.find(',');
        const std::string_view field = fields.substr(0, comma);
        // Without "=" the whole field is the name. What follows the first "=" is not checked by
        // is_name.
        const std::string_view name = field.substr(0, field.find('='));
        if (name.empty() || !is_name(name)) return fmt::format("bad field \"{}\"", field);
        if (comma == std::string_view::npos) break;
        fields.remove_prefix(comma + 1);
        // A trailing comma would otherwise just end the loop and go unnoticed.
        if (fields.empty()) return std::string("empty field in field list");
    }
    return std::nullopt;
}

// The prefix is a view into the directive text, so it must be copied before that text goes away.
struct Parsed {
    std::optional<std::string_view> prefix;  // none: a bare level
    std::uint8_t max = 0;
    bool constrained = false;  // carries a span or field constraint
};

std::expected<Parsed, std::string> parse_directive(std::string_view d) {
    Parsed out;
    std::string_view head = d;          // the target part
    std::string_view level_text;        // after "=", when present
    bool has_level = false;

    const std::size_t open = d.find('[');
    if (open != std::string_view::npos) {
        // The first "]" closes the constraint, so a field value cannot contain one.
        const std::size_t close = d.find(']', open);
        if (close == std::string_view::npos) return std::unexpected(std::string("'[' not closed by ']'"));
        if (auto bad = check_constraint(d.substr(open + 1, close - open - 1))) {
            return std::unexpected(std::move(*bad));
        }
        head = d.substr(0, open);
        std::string_view rest = d.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != '=') return std::unexpected(std::string("text after ']'"));
            level_text = rest.substr(1);
            has_level = true;
        }
        out.constrained = true;
    } else if (const std::size_t eq = d.find('='); eq != std::string_view::npos) {
        head = d.substr(0, eq);
        level_text = d.substr(eq + 1);
        has_level = true;
        if (head.empty()) return std::unexpected(std::string("empty target before '='"));
    } else if (const auto bare = level_from_name(d)) {
        out.max = *bare;
        return out;
    }

    if (!is_name(head)) return std::unexpected(fmt::format("bad target \"{}\"", head));
    // The head is empty only for a bracketed directive such as "[flush]=debug"; the "=" form has
    // already refused it.
    if (!head.empty()) out.prefix = head;
    out.max = static_cast<std::uint8_t>(Level::Trace);
    if (has_level) {
        const auto max = level_from_name(level_text);
        if (!max) return std::unexpected(fmt::format("unknown level \"{}\"", level_text));
        out.max = *max;
    }
    return out;
}

}  // namespace

std::expected<Filter, std::string> Filter::parse(std::string_view text) {
    if (!utf8::is_valid(text)) return std::unexpected(std::string("filter is not valid UTF-8"));
    Filter filter;
    std::size_t start = 0;
    bool in_brackets = false;
    // Runs one step past the last character so that the end of the text closes the last item as a
    // comma would. "serin=debug,warn" yields its items at i = 11 and i = 16.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size()) {
            const char c = text[i];
            if (c == '[') in_brackets = true;
            if (c == ']') in_brackets = false;
            // Commas inside brackets separate fields, not directives.
            if (c != ',' || in_brackets) continue;
        }
        const std::string_view item = trim(text.substr(start, i - start));
        start = i + 1;
        if (item.empty()) continue;
        auto parsed = parse_directive(item);
        if (!parsed) {
            return std::unexpected(fmt::format("invalid directive \"{}\": {}", item, parsed.error()));
        }
        // Dropped only after parse_directive has accepted it, so a malformed constraint still
        // refuses the whole text.
        if (parsed->constrained) continue;
        if (!parsed->prefix) {
            filter.fallback_ = parsed->max;
            continue;
        }
        auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                                 [&](const Directive& e) { return e.prefix == *parsed->prefix; });
        if (same != filter.directives_.end()) {
            same->max = parsed->max;
        } else {
            filter.directives_.push_back(Directive{std::string(*parsed->prefix), parsed->max});
        }
    }
    // Filter::enabled stops at the first match, so longer prefixes must come first: "serin::wal"
    // has to be tried before "serin". Prefixes of equal length are distinct and cannot both match
    // one target.
    std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.prefix.size() > b.prefix.size(); });
    // The ceiling must cover the fallback and every directive, or enabled would reject wanted
    // events early. "serin=debug,warn" gives 4, so Trace is refused without a prefix scan.
    filter.ceiling_ = filter.fallback_;
    for (const Directive& d : filter.directives_) filter.ceiling_ = std::max(filter.ceiling_, d.max);
    return filter;
}

}  // namespace serin::log
