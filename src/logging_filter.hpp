// The filter grammar of the logging module: which events a writer wants.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "logging.hpp"

namespace serin::log {

// Which events a writer wants, built from a directive text such as
// "serin=debug,warn".
//
// Directives are separated by commas; empty items, and blanks around an item,
// are skipped. A directive is
//   - a level name: trace, debug, info, warn, error or off, in any letter
//     case; it applies to every target that no prefix directive matches;
//   - a target prefix: every level for the targets that begin with it;
//   - a target prefix, "=" and a level name.
// The directive with the longest matching prefix decides; when none matches,
// the bare level decides, and without one the event is disabled. A later
// directive replaces an earlier one with the same prefix (or an earlier bare
// level). The empty text enables nothing.
//
// A directive may also carry span and field constraints in brackets, as in
// "serin[flush{topic=a.*}]=debug". Such a directive is checked for shape and
// then dropped: it could only select events inside spans, and serin opens no
// spans. Field values are taken as they are, not compiled as patterns.
class Filter {
public:
    // Refuses the whole text when it is not valid UTF-8 or any directive is
    // malformed; the error names the first bad directive.
    static std::expected<Filter, std::string> parse(std::string_view text);

    // Cheap enough for every call site: no allocation, no lock.
    bool enabled(Level level, std::string_view target) const noexcept {
        const auto wanted = static_cast<std::uint8_t>(level);
        if (wanted > ceiling_) return false;
        for (const Directive& d : directives_) {
            if (target.starts_with(d.prefix)) return wanted <= d.max;
        }
        return wanted <= fallback_;
    }

private:
    struct Directive {
        std::string prefix;
        std::uint8_t max;  // the most verbose level enabled; 0 is off
    };
    std::vector<Directive> directives_;  // longest prefix first
    std::uint8_t fallback_ = 0;          // the bare level's max
    std::uint8_t ceiling_ = 0;           // the largest max of all
};

}  // namespace serin::log
